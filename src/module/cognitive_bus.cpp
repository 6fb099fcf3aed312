// The Python class CognitiveBus over the event bus between agents.
#include <algorithm>

#include "agents/cognitive_bus.h"
#include "module/binding/py_args.h"
#include "module/binding/py_class.h"
#include "module/registry.h"

namespace corvane::py {

namespace {

using BusClass = NativeClass<bus::CognitiveBus>;

// Turns a fastcall function into the PyCFunction type that a method row holds, casting through
// void(*)(void) first. The METH_FASTCALL | METH_KEYWORDS flag on each row of kMethods tells the
// interpreter the real four-argument signature to call it with.
template <class Fn>
PyCFunction fast(Fn fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

// A range check on top of as_u32: any error as_u32 raises passes through, and a value that fits it
// but exceeds 255, e.g. 300, raises OverflowError naming the parameter.
uint8_t as_u8(PyObject* o, const Label& l) {
    uint32_t v = as_u32(o, l);
    if (v > 255) throw OverflowError(l.text() + ": int too big to convert to unsigned 8-bit");
    return static_cast<uint8_t>(v);
}

// A dict key from arbitrary text (agent ids may hold any character).
void set_item(PyObject* dict, std::string_view key, Ref value) {
    // PyDict_SetItem adds references of its own to key and value, so both Refs may drop theirs
    // when this returns.
    Ref k = to_py(key);
    check(PyDict_SetItem(dict, k.get(), value.get()));
}

// Constructor: memory_salience_threshold is optional and defaults to 50.0. It is converted before
// make runs, so a bad value throws before any bus is built.
PyObject* bus_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        // The last field is the count of required parameters. It is 0 here, so a.has(0) decides
        // between the given value and the default.
        static constexpr Params<1> p{"CognitiveBus", {"memory_salience_threshold"}, 0};
        auto a = bind(p, args, kwargs);
        double threshold = a.has(0) ? as_f64(a[0], p.label(0)) : 50.0;
        return BusClass::make(subtype, [&] { return bus::CognitiveBus(threshold); }).release();
    });
}

// Both parameters are required. event_types is gathered into a StrList whose views are handed to
// the bus, and per the docstring an empty list means every event type.
PyObject* subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"subscribe", {"agent_id", "event_types"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view agent = as_str(a[0], p.label(0));
        StrList types(a[1], p.label(1));
        // As in every mutating method here, the exclusive borrow is taken only after all arguments
        // are converted, so a conversion error is raised before it is held.
        ExclusiveBorrow b(self);
        BusClass::value(self).subscribe(agent, types.views());
        return none().release();
    });
}

PyObject* unsubscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"unsubscribe", {"agent_id"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view agent = as_str(a[0], p.label(0));
        ExclusiveBorrow b(self);
        BusClass::value(self).unsubscribe(agent);
        return none().release();
    });
}

PyObject* set_task_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"set_task_context", {"agent_id", "task_text"}, 2};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view agent = as_str(a[0], p.label(0));
        std::string_view task = as_str(a[1], p.label(1));
        ExclusiveBorrow b(self);
        BusClass::value(self).set_task_context(agent, task);
        return none().release();
    });
}

// Takes no arguments; binding against zero parameters still runs, so any argument given meets
// bind's checks.
PyObject* tick(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"tick", {}, 0};
        bind(p, args, nargs, kwnames);
        ExclusiveBorrow b(self);
        BusClass::value(self).tick();
        return none().release();
    });
}

// Sets the bus clock to a given value, where tick only advances it by one.
PyObject* set_tick(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"set_tick", {"tick"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        double t = as_f64(a[0], p.label(0));
        ExclusiveBorrow b(self);
        BusClass::value(self).set_tick(t);
        return none().release();
    });
}

PyObject* queue_depth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<1> p{"queue_depth", {"agent_id"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view agent = as_str(a[0], p.label(0));
        // This only reads the bus, so a shared borrow suffices, as in stats; the depth is widened
        // to uint64_t for to_py.
        SharedBorrow b(self);
        return to_py(static_cast<uint64_t>(BusClass::value(self).queue_depth(agent))).release();
    });
}

PyObject* publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        // Five parameters, the first three required; emotional_tag defaults to 0 and must fit 0 to
        // 255, and salience defaults to 0.0.
        static constexpr Params<5> p{
            "publish", {"source_agent", "event_type", "content", "emotional_tag", "salience"}, 3};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view source = as_str(a[0], p.label(0));
        std::string_view type = as_str(a[1], p.label(1));
        std::string_view content = as_str(a[2], p.label(2));
        uint8_t tag = a.has(3) ? as_u8(a[3], p.label(3)) : 0;
        double salience = a.has(4) ? as_f64(a[4], p.label(4)) : 0.0;
        ExclusiveBorrow b(self);
        // The answer is built before the bus changes: a failure to build it
        // leaves the bus as it was.
        bus::CognitiveBus& bus = BusClass::value(self);
        // prepared is the single value passed from prepare_publish to commit_publish; reached() on
        // it is the count handed back to the caller.
        bus::CognitiveBus::PreparedPublish prepared = bus.prepare_publish(source, type, content, tag, salience);
        Ref answer = to_py(static_cast<uint64_t>(prepared.reached()));
        bus.commit_publish(prepared);
        return answer.release();
    });
}

// The keys of an event dict, made once: a drain builds one dict per event,
// and making the key texts anew each time would cost more than the values.
PyObject* const* event_keys() {
    // keys[7] serves as the ready flag: the same std::copy that fills the others sets it, so it is
    // non-null only when all eight are. The names are never released.
    static PyObject* keys[8] = {};
    if (keys[7] == nullptr) {
        // Kept only once all are made: a failure part way leaves none kept
        // (those made are leaked), so no later drain meets a missing key.
        const char* names[8] = {"id",        "source_agent",  "event_type", "content",
                                "timestamp", "emotional_tag", "salience",   "is_spike"};
        PyObject* made[8];
        // The order here must match the values array in event_dict, from index 0 id through index
        // 7 is_spike.
        for (size_t i = 0; i < 8; ++i) made[i] = check(PyUnicode_InternFromString(names[i]));
        std::copy(made, made + 8, keys);
    }
    return keys;
}

// Converts every field before the dict exists; if one conversion throws, the Refs already made
// release theirs as the array unwinds.
Ref event_dict(const bus::BusEvent& e, bool is_spike) {
    PyObject* const* keys = event_keys();
    Ref values[8] = {to_py(e.id),
                     to_py(e.source_agent),
                     to_py(e.event_type.name()),
                     to_py(e.content),
                     to_py(e.timestamp),
                     to_py(static_cast<uint32_t>(e.emotional_tag)),
                     to_py(e.salience),
                     to_py(is_spike)};
    Ref d = Ref::steal(PyDict_New());
    // keys[i] pairs with values[i]. SetItem takes its own references, so the values array drops
    // its own at return.
    for (size_t i = 0; i < 8; ++i) check(PyDict_SetItem(d.get(), keys[i], values[i].get()));
    return d;
}

PyObject* drain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<2> p{"drain", {"agent_id", "limit"}, 1};
        auto a = bind(p, args, nargs, kwnames);
        std::string_view agent = as_str(a[0], p.label(0));
        // limit is optional and defaults to 10 events.
        size_t limit = a.has(1) ? as_usize(a[1], p.label(1)) : 10;
        ExclusiveBorrow b(self);
        // The answer is built before the queue changes: a failure to build
        // it loses no event.
        bus::CognitiveBus& bus = BusClass::value(self);
        // prepare_drain picks up to limit events for the agent; each DeliveredEvent gives its
        // event through its event pointer, along with its own is_spike flag for the dict.
        bus::CognitiveBus::PreparedDrain prepared = bus.prepare_drain(agent, limit);
        Ref answer =
            list_of(prepared.events, [](const bus::DeliveredEvent& d) { return event_dict(*d.event, d.is_spike); });
        // commit_drain gets the same prepared value, only after list_of has made every dict.
        bus.commit_drain(prepared);
        return answer.release();
    });
}

PyObject* drain_memory_bridge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"drain_memory_bridge", {}, 0};
        bind(p, args, nargs, kwnames);
        ExclusiveBorrow b(self);
        // The answer is built before the bridge is emptied: a failure to
        // build it loses no entry.
        bus::CognitiveBus& bus = BusClass::value(self);
        // Each bridge entry becomes a five-key dict. It uses source where event dicts from drain
        // use source_agent, and it has no id, timestamp or is_spike.
        Ref answer = list_of(bus.memory_bridge(), [](const std::shared_ptr<const bus::BusEvent>& e) {
            return Dict()
                .set("content", e->content)
                .set("source", e->source_agent)
                .set("salience", e->salience)
                .set("emotional_tag", static_cast<uint32_t>(e->emotional_tag))
                .set("event_type", e->event_type.name())
                .take();
        });
        // The bridge is emptied only after the list is complete, so it is returned and cleared
        // within one exclusive borrow.
        bus.clear_memory_bridge();
        return answer.release();
    });
}

PyObject* stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Params<0> p{"stats", {}, 0};
        bind(p, args, nargs, kwnames);
        bus::BusStats st;
        {
            // The borrow lives in this inner block. st holds the stats by value, so the Python
            // objects below are built after the borrow ends.
            SharedBorrow b(self);
            st = BusClass::value(self).stats();
        }
        Ref detail = Ref::steal(PyDict_New());
        // Keyed by agent id through set_item, so any text works as a key; two entries with the
        // same agent_id would leave only the later one.
        for (const bus::SubscriberStats& s : st.subscribers_detail) {
            set_item(detail.get(), s.agent_id,
                     Dict()
                         .set("queue_depth", s.queue_depth)
                         .set("total_delivered", s.total_delivered)
                         .set("subscribed_types", list_of(s.subscribed_types))
                         .take());
        }
        // The top-level totals come from the stats value, with the per-agent dict built above
        // placed under subscribers_detail.
        return Dict()
            .set("subscribers", st.subscribers)
            .set("total_published", st.total_published)
            .set("total_deduplicated", st.total_deduplicated)
            .set("total_spikes", st.total_spikes)
            .set("total_memory_bridged", st.total_memory_bridged)
            .set("current_tick", st.current_tick)
            .set("subscribers_detail", std::move(detail))
            .take()
            .release();
    });
}

// Method rows end in the all-null sentinel the interpreter stops at. Each docstring opens with a
// signature line ended by --, from which the interpreter derives the method's text signature.
PyMethodDef kMethods[] = {
    {"subscribe", fast(&subscribe), METH_FASTCALL | METH_KEYWORDS,
     "subscribe($self, agent_id, event_types)\n--\n\n"
     "Register an agent as a subscriber.\n\n"
     "Args:\n"
     "    agent_id: Unique agent identifier.\n"
     "    event_types: List of event type strings to subscribe to.\n"
     "        Empty list = subscribe to all events."},
    {"unsubscribe", fast(&unsubscribe), METH_FASTCALL | METH_KEYWORDS,
     "unsubscribe($self, agent_id)\n--\n\nUnsubscribe an agent."},
    {"set_task_context", fast(&set_task_context), METH_FASTCALL | METH_KEYWORDS,
     "set_task_context($self, agent_id, task_text)\n--\n\n"
     "Update a subscriber's current task context (for MI-based routing).\n\n"
     "The task text is SimHashed and used to boost events with high mutual\n"
     "information toward the subscriber's current task."},
    {"tick", fast(&tick), METH_FASTCALL | METH_KEYWORDS, "tick($self)\n--\n\nAdvance the bus clock by one tick."},
    {"set_tick", fast(&set_tick), METH_FASTCALL | METH_KEYWORDS,
     "set_tick($self, tick)\n--\n\nSet the current tick explicitly (for sync with external clock)."},
    {"queue_depth", fast(&queue_depth), METH_FASTCALL | METH_KEYWORDS,
     "queue_depth($self, agent_id)\n--\n\nGet queue depth for a subscriber."},
    {"publish", fast(&publish), METH_FASTCALL | METH_KEYWORDS,
     "publish($self, source_agent, event_type, content, emotional_tag=0, salience=0.0)\n--\n\n"
     "Publish an event to the bus.\n\n"
     "Args:\n"
     "    source_agent: ID of the publishing agent.\n"
     "    event_type: Event type string (e.g. \"observation\", \"belief\").\n"
     "    content: Event payload text.\n"
     "    emotional_tag: 0=neutral, 1=positive, 2=negative, 3=critical.\n"
     "    salience: Importance for memory bridging (0-100).\n\n"
     "Returns:\n"
     "    Number of subscribers the event was routed to."},
    {"drain", fast(&drain), METH_FASTCALL | METH_KEYWORDS,
     "drain($self, agent_id, limit=10)\n--\n\n"
     "Drain top-K events for a subscriber.\n\n"
     "Returns events ordered by ISA priority (highest first).\n\n"
     "Args:\n"
     "    agent_id: The subscriber agent ID.\n"
     "    limit: Maximum number of events to return.\n\n"
     "Returns:\n"
     "    List of dicts with event data."},
    {"drain_memory_bridge", fast(&drain_memory_bridge), METH_FASTCALL | METH_KEYWORDS,
     "drain_memory_bridge($self)\n--\n\n"
     "Drain events flagged for mnevo memory bridging.\n\n"
     "Called by the Python layer to feed high-salience events to\n"
     "mnevo.remember(). Returns and clears the bridge queue."},
    {"stats", fast(&stats), METH_FASTCALL | METH_KEYWORDS, "stats($self)\n--\n\nGet bus statistics."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Creates the Python type corvane_core.CognitiveBus from kMethods, with bus_new constructing
// instances; its docstring's first line gives the constructor's signature in the same form.
PyObject* make_cognitive_bus_type(PyObject*) {
    return BusClass::create_type("corvane_core.CognitiveBus",
                                 "CognitiveBus(memory_salience_threshold=50.0)\n--\n\n"
                                 "The Cognitive Bus — inter-agent event routing with ISA prioritization.\n\n"
                                 "Agents subscribe to event types; every published event is scored per\n"
                                 "subscriber by novelty, task affinity, emotional tag and arrival surprise,\n"
                                 "near-duplicates are suppressed, and salient events are kept for the\n"
                                 "memory bridge.",
                                 nullptr, kMethods, &bus_new);
}

}  // namespace corvane::py
