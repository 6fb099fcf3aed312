// Widget implementation.
#include <string>
#include "widget.h"
#
/* License:
   MIT */
using namespace std;
typedef unsigned long ulong;

namespace ui {

class Foo;

template <typename T>
class Widget : public Base {
public:
    Widget(int w) : w_(w) {}
    int width() const { return w_; }
    void resize(int w) {
        if (w > 0) {
            w_ = w;
        }
    }

    // the width
    int w_;
};

struct Point { int x; int y; };

enum class Color {
    Red,

    Green,
};

Foo::Foo(int x) : a(x) {
    init();
}

int main(int argc, char** argv) {
    return run(argc, argv);
}

static inline int twice(int x) { return 2 * x; }

if (ready) {
    go();
}

}  // namespace ui
