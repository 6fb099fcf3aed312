#include <vector>

namespace n {
class W {
public:
    int f(int a) {
        return a;
    }
};
}

int main() {
    return 0;
}
