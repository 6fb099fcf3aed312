import Foundation
// Model types.
/* Block
   comment */

@MainActor
public final class Store: ObservableObject {
    @Published var items: [String] = []
    let name: String
    var count: Int { items.count }
    var total: Int {
        get { return 1 }
    }
    private var cache = [String: Int]()
    init(name: String) {
        self.name = name
    }
    func add(_ item: String) {
        items.append(item)
    }
    static func make() -> Store { Store(name: "x") }
    mutating func bump() {
        count += 1
    }
    // helper
}

struct S {
    let a: Int
    var b: Int { a * 2 }
    func f() {
        print(a)
    }
}

protocol Drawable {
    func draw()
    var size: Int { get }
}

func helper(x: Int) -> Int {
    return x * 2
}

    func indented() {
    }

extension S: Drawable {}
let globalValue = 3
