// Short C++ snippets: a struct typedef, a derived class nesting an enum, and a cast.
typedef struct node_t { int x; } node_t;
class Foo : public Bar { enum Color { RED }; };
reinterpret_cast<int*>(p);
