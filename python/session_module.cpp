// SPDX-License-Identifier: BSD-3-Clause
// session_module.cpp: toeplitz_link._session, the compiled half of toeplitz_link.session: sessions of the
// host API (launch, attach, install, evaluate, stop) with Python values in and out. Lists of reals leave as
// packed lists and come back as NumPy arrays over the link library's own blocks; every wait runs
// without the GIL and gives way to Ctrl-C, which ends the program before KeyboardInterrupt goes on.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace py = pybind11;

namespace {

constexpr auto signalCheckInterval = std::chrono::milliseconds(50);  // how often a wait asks about Ctrl-C
constexpr double maxLimitSeconds = 1e6;                              // as linkhost's options
constexpr std::size_t maxShownCallBytes = 200;                       // of a call, in an error text

// The Python classes and exceptions of the pure-Python layer (toeplitz_link/_types.py).
py::object pyType(const char *name) { return py::module_::import("toeplitz_link._types").attr(name); }

// Raised in C++ (with or without the GIL), turned into ProgramError, InputError and NoMatchError of
// _types.py by the translator that the module registers.
struct ProgramFailure {
    std::string text;
};
struct InputFailure {
    std::string text;
};
// A session used in a process other than the one that made it (a child of fork): LinkError.
struct ForeignProcess {
    std::string text;
};
struct NoMatch {
    std::string text;
    std::string call;
    std::vector<std::string> patterns;
};

int limitMs(double seconds, const char *what) {
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > maxLimitSeconds)
        throw py::value_error(std::string(what) + " must be a number of seconds above 0 and at most 1e6");
    return static_cast<int>(std::ceil(seconds * 1000.0));
}

std::string clipped(std::string text) {
    if (text.size() > maxShownCallBytes) {
        text.resize(maxShownCallBytes);
        text += "...";
    }
    return text;
}

// ---- Python values to expressions -------------------------------------------------------------

std::string bytesOfText(py::handle text) {
    // surrogateescape: a string that came from the link with bytes that are no UTF-8 goes back unchanged.
    py::object encoded =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
    if (!encoded) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

host::Expr toExpr(py::handle value, int depth);

// A symbol's name or a call's head as the link takes it: no NUL, within the link's limit.
std::string nameOf(py::handle text, const char *what) {
    std::string bytes = bytesOfText(text);
    if (bytes.find('\0') != std::string::npos) throw InputFailure{std::string("a ") + what + " name holds a NUL byte"};
    if (bytes.size() > ML_MAX_NAME_BYTES)
        throw InputFailure{std::string("a ") + what + " name of " + std::to_string(bytes.size()) +
                           " bytes is longer than the link's " + std::to_string(ML_MAX_NAME_BYTES)};
    return bytes;
}

// A string as the link takes it.
host::Expr stringExpr(std::string bytes) {
    if (bytes.size() > ML_MAX_STRING_BYTES)
        throw InputFailure{"a string of " + std::to_string(bytes.size()) + " bytes is longer than the link's " +
                           std::to_string(ML_MAX_STRING_BYTES)};
    return host::makeString(std::move(bytes));
}

host::Expr arrayToExpr(const py::array &a, int depth) {
    if (a.ndim() == 0) return toExpr(a.attr("item")(), depth);
    const char kind = a.dtype().kind();
    if (a.ndim() > 1) {
        std::vector<host::Expr> rows;
        rows.reserve(static_cast<std::size_t>(a.shape(0)));
        for (py::ssize_t i = 0; i < a.shape(0); ++i) rows.push_back(arrayToExpr(a[py::int_(i)], depth + 1));
        return host::makeList(std::move(rows));
    }
    if (kind == 'f' && a.itemsize() <= static_cast<py::ssize_t>(sizeof(double))) {
        // The length from the array's shape, before anything is copied.
        if (a.size() > ML_MAX_LIST_LENGTH)
            throw InputFailure{"a list of " + std::to_string(a.size()) + " reals is longer than the link's " +
                               std::to_string(ML_MAX_LIST_LENGTH)};
        // One pass over the array's memory: its reals become one packed list on the link. An array
        // that is not float64 in C order is copied first, and that copy may fail (MemoryError).
        py::object converted;
        try {
            converted = py::module_::import("numpy").attr("ascontiguousarray")(a, py::arg("dtype") = "float64");
        } catch (py::error_already_set &e) {
            throw InputFailure{"an array of " + std::to_string(a.size()) +
                               " reals cannot be copied for the link: " + e.what()};
        }
        if (!py::array_t<double, py::array::c_style>::check_(converted))
            throw InputFailure{"an array of " + std::to_string(a.size()) +
                               " reals did not convert to float64 in C order for the link"};
        const auto reals = py::reinterpret_borrow<py::array_t<double, py::array::c_style>>(converted);
        return host::makeRealList(host::RealArray(reals.data(), reals.data() + reals.size()));
    }
    if (kind == 'i' || kind == 'u') return toExpr(a.attr("tolist")(), depth);
    throw py::type_error("cannot send a NumPy array of dtype " + std::string(py::str(a.dtype())) +
                         " (reals go as float64, integers as an integer dtype)");
}

host::Expr toExpr(py::handle value, int depth) {
    if (depth >= host::maxExprDepth)
        throw InputFailure{"the value is nested more than " + std::to_string(host::maxExprDepth) + " levels deep"};
    PyObject *p = value.ptr();
    if (value.is_none()) return host::makeSymbol("Null");
    if (PyBool_Check(p)) return host::makeSymbol(p == Py_True ? "True" : "False");
    if (PyFloat_Check(p)) return host::makeReal(PyFloat_AS_DOUBLE(p));
    if (PyLong_Check(p)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow != 0)
            throw InputFailure{"the integer " + std::string(py::str(value)) + " does not fit in 64 bits"};
        return host::makeInteger(v);
    }
    if (PyUnicode_Check(p)) return stringExpr(bytesOfText(value));
    if (PyBytes_Check(p))
        return stringExpr(std::string(PyBytes_AS_STRING(p), static_cast<std::size_t>(PyBytes_GET_SIZE(p))));
    if (PyList_Check(p) || PyTuple_Check(p)) {
        const py::sequence items = py::reinterpret_borrow<py::sequence>(value);
        if (items.size() > ML_MAX_ARGUMENTS)
            throw InputFailure{"a list of " + std::to_string(items.size()) + " elements is longer than the link's " +
                               std::to_string(ML_MAX_ARGUMENTS)};
        // A list of floats is a packed list of reals, as an array of them is.
        bool floats = items.size() > 0;
        for (py::handle item : items) floats = floats && PyFloat_Check(item.ptr());
        if (floats) {
            host::RealArray values;
            values.reserve(items.size());
            for (py::handle item : items) values.push_back(PyFloat_AS_DOUBLE(item.ptr()));
            return host::makeRealList(std::move(values));
        }
        std::vector<host::Expr> elements;
        elements.reserve(items.size());
        for (py::handle item : items) elements.push_back(toExpr(item, depth + 1));
        return host::makeList(std::move(elements));
    }
    if (py::isinstance<py::array>(value)) return arrayToExpr(py::reinterpret_borrow<py::array>(value), depth);
    if (py::isinstance(value, pyType("Symbol"))) return host::makeSymbol(nameOf(value.attr("name"), "symbol"));
    if (py::isinstance(value, pyType("Call"))) {
        const py::tuple args = value.attr("args");
        std::vector<host::Expr> items;
        items.reserve(args.size());
        for (py::handle item : args) items.push_back(toExpr(item, depth + 1));
        return host::makeNormal(nameOf(value.attr("head"), "head"), std::move(items));
    }
    // NumPy's scalars and other numbers that say what they are.
    if (PyIndex_Check(p)) return toExpr(py::reinterpret_steal<py::object>(PyNumber_Index(p)), depth);
    if (py::isinstance(value, py::module_::import("numpy").attr("floating")))
        return host::makeReal(py::cast<double>(value));
    throw py::type_error("cannot send a value of type " + std::string(py::str(value.get_type().attr("__name__"))));
}

// ---- Replies to Python values -----------------------------------------------------------------

// Builds a reply as an expression, except that each packed list of reals stays in the link's block: it
// stands in the tree as an empty List whose integer field holds its number among the reply's lists + 1.
class ReplyBuilder : public host::ReplyVisitor {
public:
    bool keepsRealLists() const override { return true; }
    void integer(int value) override { add(host::makeInteger(value)); }
    void real(double value) override { add(host::makeReal(value)); }
    void realList(const double *, int) override {
        host::Expr list = host::makeList({});
        list.integer = ++lists;
        add(std::move(list));
    }
    void string(std::string_view bytes) override { add(host::makeString(std::string(bytes))); }
    void symbol(std::string_view name) override { add(host::makeSymbol(std::string(name))); }
    void beginNormal(std::string_view head, int) override {
        stack.push_back(host::makeNormal(std::string(head), {}));
        count();
    }
    void endNormal() override {
        host::Expr done = std::move(stack.back());
        stack.pop_back();
        place(std::move(done));
    }
    bool full() const { return overflow; }
    host::Expr take() { return std::move(result); }

private:
    void count() {
        if (++nodes > host::maxTreeNodes) overflow = true;
    }
    void add(host::Expr e) {
        count();
        place(std::move(e));
    }
    void place(host::Expr e) {
        if (overflow) return;
        if (stack.empty())
            result = std::move(e);
        else
            stack.back().elements.push_back(std::move(e));
    }
    std::vector<host::Expr> stack;
    host::Expr result;
    std::size_t nodes = 0;
    std::int64_t lists = 0;
    bool overflow = false;
};

py::object textToPython(const std::string &bytes) {
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<py::ssize_t>(bytes.size()), "surrogateescape"));
}

struct Core;

// What a NumPy array over a link block holds on to: the block, and the session that must give it back.
struct BlockKeeper {
    std::shared_ptr<Core> core;
    std::shared_ptr<host::RealList> list;
};

py::object blockArray(const std::shared_ptr<Core> &core, std::shared_ptr<host::RealList> list);

// A packed list held by an expression, as a read-only array over the same block.
py::object sharedArray(std::shared_ptr<const host::RealArray> values) {
    if (!values || values->empty()) return py::list();  // the empty list is [], however it came
    auto *keeper = new std::shared_ptr<const host::RealArray>(std::move(values));
    const py::capsule base(keeper, [](void *p) { delete static_cast<std::shared_ptr<const host::RealArray> *>(p); });
    const host::RealArray &v = **keeper;
    py::array_t<double> a({static_cast<py::ssize_t>(v.size())}, {static_cast<py::ssize_t>(sizeof(double))}, v.data(),
                          base);
    a.attr("setflags")(py::arg("write") = false);
    return a;
}

py::object toPython(const host::Expr &e, const std::shared_ptr<Core> &core,
                    std::vector<std::shared_ptr<host::RealList>> &lists) {
    switch (e.type) {
    case host::ExprType::integer: return py::int_(e.integer);
    case host::ExprType::real: return py::float_(e.real);
    case host::ExprType::string: return textToPython(e.text);
    case host::ExprType::symbol: return pyType("Symbol")(textToPython(e.text));
    case host::ExprType::realList: return sharedArray(e.reals);
    case host::ExprType::integerList: {
        py::list out;
        if (e.integers)
            for (const std::int64_t v : *e.integers) out.append(py::int_(v));
        return out;
    }
    case host::ExprType::normal: break;
    }
    if (host::isList(e)) {
        if (e.integer > 0 && static_cast<std::size_t>(e.integer) <= lists.size())
            return blockArray(core, std::move(lists[static_cast<std::size_t>(e.integer - 1)]));
        bool reals = !e.elements.empty();
        for (const host::Expr &item : e.elements) reals = reals && item.type == host::ExprType::real;
        if (reals) {
            py::array_t<double> a(static_cast<py::ssize_t>(e.elements.size()));
            double *out = a.mutable_data();
            for (std::size_t i = 0; i < e.elements.size(); ++i) out[i] = e.elements[i].real;
            return a;
        }
        py::list out;
        for (const host::Expr &item : e.elements) out.append(toPython(item, core, lists));
        return out;
    }
    py::list args;
    for (const host::Expr &item : e.elements) args.append(toPython(item, core, lists));
    return pyType("Call")(textToPython(e.text), *py::tuple(args));
}

// ---- A session --------------------------------------------------------------------------------

// One program's session, shared by the Python session object and by every array over one of its
// blocks. The link may be used by one thread at a time: `operating` marks an operation, and a block
// whose array dies meanwhile (in another thread) is given back when the operation ends.
struct Core {
    // The process that made the session: in any other one (a child of fork) the session is the
    // parent's, and nothing here may touch its link or its program.
    const long ownerPid = static_cast<long>(getpid());
    std::unique_ptr<host::Session> session;
    bool closed = false;
    host::StopResult ending;  // how the program ended, once closed
    std::string closedText;   // why the session is closed, when it did not close on request
    std::mutex stateLock;
    bool operating = false;
    std::vector<std::shared_ptr<host::RealList>> pending;
    std::chrono::steady_clock::time_point lastSignalCheck{};
    std::optional<py::error_already_set> interruption;

    host::SessionOptions options(double connect, double call, double stop) {
        host::SessionOptions o;
        o.connectLimitMs = limitMs(connect, "connect_timeout");
        o.callLimitMs = limitMs(call, "call_timeout");
        o.stopLimitMs = limitMs(stop, "stop_timeout");
        o.interrupted = [this] { return checkSignals(); };
        return o;
    }

    // Runs in a wait, without the GIL: takes it now and then to let Python's signal handlers run.
    bool checkSignals() {
        if (interruption) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastSignalCheck < signalCheckInterval) return false;
        lastSignalCheck = now;
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() == 0) return false;
        interruption.emplace();  // takes the exception that the handler raised (KeyboardInterrupt)
        return true;
    }

    void drop(std::shared_ptr<host::RealList> list) {
        const std::lock_guard<std::mutex> hold(stateLock);
        if (operating)
            pending.push_back(std::move(list));
        else
            list.reset();
    }

    void begin() {
        const std::lock_guard<std::mutex> hold(stateLock);
        if (operating) throw InputFailure{"the session is in use by another thread"};
        operating = true;
    }

    void end() {
        const std::lock_guard<std::mutex> hold(stateLock);
        pending.clear();
        operating = false;
    }

    Core() = default;
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;
    // In a child of fork the session is let go of unused: ending it would end the parent's program
    // (its memory is the child's copy and goes with the child).
    ~Core() {
        if (foreign()) static_cast<void>(session.release());
    }

    bool foreign() const { return static_cast<long>(getpid()) != ownerPid; }

    void requireOwner() const {
        if (foreign())
            throw ForeignProcess{"the session belongs to process " + std::to_string(ownerPid) +
                                 ", not to this one (a child of fork): make sessions in the process that uses "
                                 "them (multiprocessing: the spawn or forkserver start method)"};
    }

    void requireOpen() const {
        requireOwner();
        if (closed)
            throw ProgramFailure{closedText.empty() ? "the session is closed" : "the session is closed: " + closedText};
    }

    // After a failure that the link cannot recover from, the program is ended and the session closed;
    // an interrupt goes on as the exception that Python raised.
    [[noreturn]] void failed() {
        const std::string text = session->error();
        const bool recoverable = session->healthy();
        if (!recoverable) {
            ending = session->stop(host::interruptStopLimitMs);
            closed = true;
            closedText = interruption ? "interrupted" : text;
        }
        if (interruption) {
            py::gil_scoped_acquire gil;
            py::error_already_set raised = std::move(*interruption);
            interruption.reset();
            throw raised;
        }
        throw ProgramFailure{text};
    }

    [[noreturn]] void noMatch(const host::Expr &call) {
        NoMatch failure;
        failure.call = clipped(host::toText(call));
        std::string why;
        for (const host::Definition &d : session->definitions()) {
            if (!d.usable || d.pattern.head != call.text) continue;
            failure.patterns.push_back(d.patternText);
            if (!why.empty()) continue;
            if (call.elements.size() != d.pattern.arguments.size()) {
                why = "takes " + std::to_string(d.pattern.arguments.size()) + " argument(s), got " +
                      std::to_string(call.elements.size());
                continue;
            }
            for (std::size_t i = 0; i < call.elements.size() && why.empty(); ++i) {
                const host::ArgumentPattern &a = d.pattern.arguments[i];
                host::Bindings one;
                host::Pattern single{d.pattern.head, {a}};
                if (!host::matchPattern(single, host::makeNormal(call.text, {call.elements[i]}), one))
                    why = "argument " + std::to_string(i + 1) + " must be " + describeType(a.type) + ", got " +
                          describeValue(call.elements[i]);
            }
        }
        if (failure.patterns.empty()) {
            std::string installed;
            for (const host::Definition &d : session->definitions())
                if (d.usable) installed += (installed.empty() ? "" : ", ") + d.patternText;
            failure.text = failure.call + ": " + call.text + " is not installed by " + session->programName() +
                           (installed.empty() ? "" : " (it installs " + installed + ")");
        } else {
            std::string list;
            for (const std::string &p : failure.patterns) list += (list.empty() ? "" : ", ") + p;
            failure.text = failure.call + " does not match " + list + (why.empty() ? "" : ": " + why);
        }
        throw failure;
    }

    static std::string describeType(const std::string &type) {
        if (type == "Integer") return "an integer";
        if (type == "Real") return "a real";
        if (type == "String") return "a string";
        if (type == "Symbol") return "a symbol";
        return "a " + type;
    }

    static std::string describeValue(const host::Expr &e) {
        const std::string text = clipped(host::toText(e));
        switch (e.type) {
        case host::ExprType::integer: return "the integer " + text;
        case host::ExprType::real: return "the real " + text;
        case host::ExprType::string: return "the string " + text;
        case host::ExprType::symbol: return "the symbol " + text;
        case host::ExprType::realList:
        case host::ExprType::integerList:
        case host::ExprType::normal: break;
        }
        return (host::isList(e) ? "the list " : "the expression ") + text;
    }

    bool installs(const std::string &head) const {
        for (const host::Definition &d : session->definitions())
            if (d.usable && d.pattern.head == head) return true;
        return false;
    }

    // Evaluates the elements of e, then e when it matches; a nested answer is held as an expression.
    host::Expr evaluateInner(const host::Expr &e, int depth) {
        if (e.type != host::ExprType::normal || depth >= host::maxExprDepth) return e;
        std::vector<host::Expr> items;
        items.reserve(e.elements.size());
        for (const host::Expr &item : e.elements) items.push_back(evaluateInner(item, depth + 1));
        host::Expr evaluated = host::makeNormal(e.text, std::move(items));
        std::vector<host::Expr> arguments;
        const host::Definition *d = host::findDefinition(session->definitions(), evaluated, arguments);
        if (d == nullptr) {
            if (installs(evaluated.text)) noMatch(evaluated);
            return evaluated;
        }
        host::Expr reply;
        if (!session->call(d->row, arguments, reply)) failed();
        return reply;
    }

    // The outermost step: its answer keeps its packed lists in the link's blocks.
    host::Expr evaluateOuter(const host::Expr &e, bool strict, std::vector<std::shared_ptr<host::RealList>> &lists) {
        if (e.type != host::ExprType::normal) return e;
        std::vector<host::Expr> items;
        items.reserve(e.elements.size());
        for (const host::Expr &item : e.elements) items.push_back(evaluateInner(item, 1));
        host::Expr evaluated = host::makeNormal(e.text, std::move(items));
        std::vector<host::Expr> arguments;
        const host::Definition *d = host::findDefinition(session->definitions(), evaluated, arguments);
        if (d == nullptr) {
            if (strict || installs(evaluated.text)) noMatch(evaluated);
            return evaluated;
        }
        ReplyBuilder builder;
        const bool whole = session->sendCall(d->row, arguments) && session->receiveReply(builder);
        lists = session->takeRealLists();
        if (!whole) {
            lists.clear();
            failed();
        }
        if (builder.full()) {
            lists.clear();
            throw ProgramFailure{session->programName() + ": the answer is too large to hold as an expression"};
        }
        return builder.take();
    }
};

py::object blockArray(const std::shared_ptr<Core> &core, std::shared_ptr<host::RealList> list) {
    if (list->size() == 0) return py::list();
    auto *keeper = new BlockKeeper{core, std::move(list)};
    const py::capsule base(keeper, [](void *p) {
        auto *k = static_cast<BlockKeeper *>(p);
        k->core->drop(std::move(k->list));
        delete k;
    });
    const host::RealList &l = *keeper->list;
    py::array_t<double> a({static_cast<py::ssize_t>(l.size())}, {static_cast<py::ssize_t>(sizeof(double))}, l.data(),
                          base);
    // The block is the link's: read-only, so that a shared block could never be changed through it.
    a.attr("setflags")(py::arg("write") = false);
    return a;
}

// The Python session object: the one owner that ends the program. Arrays share the Core, not this.
class SessionHandle {
public:
    explicit SessionHandle(std::shared_ptr<Core> c) : core(std::move(c)) {}
    SessionHandle(SessionHandle &&) = default;
    SessionHandle(const SessionHandle &) = delete;
    SessionHandle &operator=(const SessionHandle &) = delete;
    // A session that nobody closed ends its program when Python lets go of it.
    ~SessionHandle() {
        if (!core || core->closed || core->foreign()) return;
        core->closed = true;
        if (finalizing()) {
            core->session->stop(host::interruptStopLimitMs);
            return;
        }
        {
            py::gil_scoped_release nogil;
            core->session->stop();
        }
        if (core->interruption) {  // cannot be raised from here: Python sees it as a new Ctrl-C
            core->interruption.reset();
            PyErr_SetInterrupt();
        }
    }

    static SessionHandle launch(const std::vector<std::string> &command, bool tcp, bool keyed, double connect,
                                double call, double stop) {
        auto core = std::make_shared<Core>();
        host::SessionOptions o = core->options(connect, call, stop);
        o.transport = tcp ? host::Transport::tcp : host::Transport::inherit;
        o.keyed = keyed;
        std::string error;
        {
            py::gil_scoped_release nogil;
            core->session = host::Session::launch(command, o, error);
        }
        if (!core->session) throw ProgramFailure{error};
        install(*core);
        return SessionHandle(std::move(core));
    }

    static SessionHandle attach(const std::string &name, const std::string &keyFile, double connect, double call,
                                double stop) {
        auto core = std::make_shared<Core>();
        host::SessionOptions o = core->options(connect, call, stop);
        o.keyFile = keyFile;
        std::string error;
        {
            py::gil_scoped_release nogil;
            core->session = host::Session::attach(name, o, error);
        }
        if (!core->session) throw ProgramFailure{error};
        install(*core);
        return SessionHandle(std::move(core));
    }

    py::list definitions() const {
        py::list out;
        for (const host::Definition &d : core->session->definitions())
            out.append(py::make_tuple(textToPython(d.patternText), textToPython(d.templateText), d.row, d.usable,
                                      textToPython(d.problem)));
        return out;
    }
    py::dict usages() const {
        py::dict out;
        for (const auto &[symbol, text] : core->session->usages()) out[textToPython(symbol)] = textToPython(text);
        return out;
    }
    std::vector<std::string> notes() const { return core->session->notes(); }
    std::string name() const { return core->session->programName(); }
    long pid() const { return core->session->pid(); }
    int port() const { return core->session->port(); }
    bool closed() const { return core->closed; }

    // Evaluates value as a host does; strict: the whole value must be a call that matches.
    py::object evaluate(py::handle value, bool strict) {
        core->requireOpen();
        const host::Expr e = toExpr(value, 0);
        if (strict && e.type != host::ExprType::normal) throw InputFailure{"not a call: " + clipped(host::toText(e))};
        std::string why;
        if (!host::sendable(e, why)) throw InputFailure{why};
        std::vector<std::shared_ptr<host::RealList>> lists;
        host::Expr reply;
        core->begin();
        try {
            py::gil_scoped_release nogil;
            reply = core->evaluateOuter(e, strict, lists);
        } catch (...) {
            core->end();
            throw;
        }
        core->end();
        // Lists that no array took (a conversion that failed half-way) go back as the arrays' blocks do,
        // so that they never meet another thread's operation on the link.
        struct GiveBack {
            Core &core;
            std::vector<std::shared_ptr<host::RealList>> &lists;
            ~GiveBack() {
                for (std::shared_ptr<host::RealList> &l : lists)
                    if (l) core.drop(std::move(l));
            }
        } giveBack{*core, lists};
        return toPython(reply, core, lists);
    }

    // Message code 1 and the program's end. Returns (ended, exit value, text); the text is empty when
    // the program ended well, or when the session had closed already (its failure was raised then).
    py::tuple close() {
        core->requireOwner();
        if (core->closed) return py::make_tuple(core->ending.ended, core->ending.exitValue, "");
        core->begin();
        {
            py::gil_scoped_release nogil;
            core->ending = core->session->stop();
        }
        core->closed = true;
        core->end();
        if (core->interruption) {  // Ctrl-C while waiting for a connected program to close its link
            py::error_already_set raised = std::move(*core->interruption);
            core->interruption.reset();
            throw raised;
        }
        return py::make_tuple(core->ending.ended, core->ending.exitValue, core->ending.text);
    }

private:
    static bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
        return Py_IsFinalizing() != 0;
#else
        return _Py_IsFinalizing() != 0;
#endif
    }

    static void install(Core &core) {
        bool ok = false;
        {
            py::gil_scoped_release nogil;
            ok = core.session->install();
        }
        if (ok) return;
        const std::string text = core.session->error();
        {
            // As linkhost does: a program that did not install is killed, not asked to stop.
            py::gil_scoped_release nogil;
            core.session.reset();
        }
        core.closed = true;
        if (core.interruption) {
            py::error_already_set raised = std::move(*core.interruption);
            core.interruption.reset();
            throw raised;
        }
        throw ProgramFailure{text};
    }

    std::shared_ptr<Core> core;
};

py::object parse(const std::string &text) {
    const host::ParseResult p = host::parseExpression(text);
    if (!p.ok) throw InputFailure{"at column " + std::to_string(p.column) + ": " + p.message};
    std::vector<std::shared_ptr<host::RealList>> none;
    return toPython(p.expr, nullptr, none);
}

py::object format(py::handle value) { return textToPython(host::toText(toExpr(value, 0))); }

}  // namespace

PYBIND11_MODULE(_session, m) {
    m.doc() = "The compiled half of toeplitz_link: sessions of the host API. Use the toeplitz_link package.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ProgramFailure &e) {
            PyErr_SetObject(pyType("ProgramError").ptr(), textToPython(e.text).ptr());
        } catch (const InputFailure &e) {
            PyErr_SetObject(pyType("InputError").ptr(), textToPython(e.text).ptr());
        } catch (const ForeignProcess &e) {
            PyErr_SetObject(pyType("LinkError").ptr(), textToPython(e.text).ptr());
        } catch (const NoMatch &e) {
            py::list patterns;
            for (const std::string &pattern : e.patterns) patterns.append(textToPython(pattern));
            const py::object error = pyType("NoMatchError")(textToPython(e.text), textToPython(e.call), patterns);
            PyErr_SetObject(error.get_type().ptr(), error.ptr());
        }
    });
    py::class_<SessionHandle>(m, "Session")
        .def_static("launch", &SessionHandle::launch, py::arg("command"), py::arg("tcp"), py::arg("keyed"),
                    py::arg("connect_timeout"), py::arg("call_timeout"), py::arg("stop_timeout"))
        .def_static("attach", &SessionHandle::attach, py::arg("name"), py::arg("key_file"), py::arg("connect_timeout"),
                    py::arg("call_timeout"), py::arg("stop_timeout"))
        .def("definitions", &SessionHandle::definitions)
        .def("usages", &SessionHandle::usages)
        .def("notes", &SessionHandle::notes)
        .def("name", &SessionHandle::name)
        .def("pid", &SessionHandle::pid)
        .def("port", &SessionHandle::port)
        .def("closed", &SessionHandle::closed)
        .def("evaluate", &SessionHandle::evaluate, py::arg("value"), py::arg("strict"))
        .def("close", &SessionHandle::close);
    m.def("parse", &parse, py::arg("text"));
    m.def("format", &format, py::arg("value"));
    m.attr("INTERRUPT_STOP_SECONDS") = host::interruptStopLimitMs / 1000.0;
}
