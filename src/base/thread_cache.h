// Per-thread objects that a thread keeps from call to call (a compressor,
// scratch buffers, match data), freed when the thread ends, and safe to make
// when memory runs out.
//
// A C++ thread_local with a destructor does not serve: the runtime registers
// that destructor with the C library on the thread's first touch of the
// object, the registration allocates, and when it cannot, the C library ends
// the process. A ThreadCache is a plain pointer per thread, constant
// initialised with nothing to destroy; its object lives on the heap, is made
// on the thread's first use and is freed at the thread's exit through one
// pthread key shared by every cache. A failure to make it, or to arrange its
// freeing, is std::bad_alloc and leaves nothing behind; the next use tries
// again. The main thread's objects live until the process ends.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace corvane {

namespace thread_cache {

// An object that the thread which adopted it frees when it ends.
struct Owned {
    Owned* next = nullptr;
    void (*destroy)(Owned*) noexcept = nullptr;
};

// Hands o to the calling thread, which calls o->destroy(o) when it ends.
// Throws std::bad_alloc when that cannot be arranged; o stays the caller's.
void adopt(Owned* o);

}  // namespace thread_cache

// Declared as `constinit thread_local ThreadCache<T> name;`.
template <class T>
class ThreadCache {
public:
    constexpr ThreadCache() = default;
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;

    // The calling thread's object, made as T(args...) on its first use.
    template <class... Args>
    T& get(Args&&... args) {
        static_assert(std::is_trivially_destructible_v<ThreadCache>);
        if (object_ == nullptr) [[unlikely]]
            make(std::forward<Args>(args)...);
        return *object_;
    }

private:
    struct Node final : thread_cache::Owned {
        template <class... Args>
        explicit Node(ThreadCache* c, Args&&... args) : cache(c), value(std::forward<Args>(args)...) {}
        ThreadCache* cache;  // the exiting thread's own instance
        T value;
    };

    template <class... Args>
    [[gnu::noinline]] void make(Args&&... args) {
        auto node = std::make_unique<Node>(this, std::forward<Args>(args)...);
        node->destroy = [](thread_cache::Owned* o) noexcept {
            Node* n = static_cast<Node*>(o);
            n->cache->object_ = nullptr;
            delete n;
        };
        thread_cache::adopt(node.get());
        object_ = &node.release()->value;
    }

    T* object_ = nullptr;
};

}  // namespace corvane
