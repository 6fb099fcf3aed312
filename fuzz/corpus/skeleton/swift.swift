import Foundation

struct M {
    var a: Int
    func f() -> Int {
        return a
    }
}
