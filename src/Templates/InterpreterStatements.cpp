// Statement execution, assignment and the node walk.
#include <optional>

#include "InterpreterInternals.h"
#include "templates/Interpreter.h"
#include "templates/RenderBudget.h"
#include "templates/TemplateError.h"

namespace templates {

using namespace interpreter;
using K = Expression::Kind;

namespace interpreter {

// A break becomes ControlFlow::break_(); any other flow, continue included, becomes continue_().
// Callers pass only a flow already known not to be normal.
ControlFlow toControlFlow(Flow flow) {
    return flow == Flow::break_ ? ControlFlow::break_() : ControlFlow::continue_();
}

// This is the inverse of toControlFlow: a break signal maps back to Flow::break_, and every other
// case maps to Flow::continue_.
Flow toFlow(const ControlFlow& signal) {
    return signal.flowCase() == ControlFlow::Case::break_ ? Flow::break_ : Flow::continue_;
}

void checkLength(const std::string& text, const Environment& env) {
    const Environment::RenderState& state = env.renderState();
    const std::size_t limit = state.limits.maximumTextLength;
    // When `text` is the macro body's own buffer, only what was written after macroTextStart
    // counts. For example, with macroTextStart 1000 and size 1500, 500 bytes are measured against
    // the limit, so a macro's output is limited apart from the text it is appended to.
    const std::size_t length =
        &text == state.macroText ? text.size() - state.macroTextStart : text.size();
    if (length > limit) {
        throw TemplateError::runtime("Rendered text would exceed the limit of " +
                                     std::to_string(limit) + " bytes");
    }
}

void countStep(Environment& env) {
    Environment::RenderState& state = env.renderState();
    ++state.steps;
    // A maximumSteps of zero means no limit. Otherwise the step that takes the count one past the
    // limit throws, so a limit of 10 allows exactly 10 steps.
    if (state.limits.maximumSteps != 0 && state.steps > state.limits.maximumSteps) {
        throw TemplateError::runtime("Rendering exceeded the limit of " +
                                     std::to_string(state.limits.maximumSteps) +
                                     " loop iterations and calls");
    }
}

CallDepth::CallDepth(Environment& env) : state_(env.renderState()) {
    // The depth check comes before anything is changed. If it throws, the destructor never runs,
    // so callDepth needs no undoing.
    if (state_.callDepth >= state_.limits.maximumCallDepth) {
        throw TemplateError::runtime("Macro calls nested deeper than the limit of " +
                                     std::to_string(state_.limits.maximumCallDepth));
    }
    // The address of this frame is used to measure how much stack the nested calls have used.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // The outermost call records where the stack stood. Deeper calls measure how far below that
    // point they are, assuming a downward-growing stack. For example, a base of 100000 and a frame
    // at 60000 means 40000 bytes used, which is then compared with maximumStackUse.
    if (state_.callDepth == 0) {
        state_.stackBase = here;
    } else if (state_.stackBase > here && state_.stackBase - here > state_.limits.maximumStackUse) {
        throw TemplateError::runtime("Macro calls nested deeper than the stack allows");
    }
    // The step is counted before the depth is raised. If the step budget throws here, callDepth is
    // still as it was, which matches the destructor not running.
    countStep(env);
    ++state_.callDepth;
}

namespace {

// The nodes an if statement runs: the body of the first branch whose test holds, else the last
// alternate. An elif chain is an if nested in the alternate of the one before: it is walked in a
// loop, so that a long chain does not recurse once per branch.
[[gnu::hot]] const NodeList& chosenBranch(const Statement::If& statement, const Scope& env) {
    // Each pass tests one branch. A failing test moves to the alternate only when that alternate
    // is a single if statement (an elif). Anything else, including an empty list, is returned as
    // is, so a failed if with no else runs nothing.
    const Statement::If* branch = &statement;
    while (!isTruthy(branch->test, env)) {
        const NodeList& alternate = branch->alternate;
        if (alternate.size() != 1 || alternate.front().kind() != Node::Kind::statement ||
            alternate.front().as<Statement>().kind() != Statement::Kind::if_) {
            return alternate;
        }
        branch = &alternate.front().as<Statement>().as<Statement::If>();
    }
    return branch->body;
}

// Binds the macro's value under its name, by the canonical name and hash its call layout keeps
// when it has one.
[[gnu::noinline]] void defineMacro(const Statement::Macro& macro, Value value, Environment& env) {
    // Using the canonical name and hash keeps the binding findable by identifiers that carry the
    // same scopeHash, as findName looks them up.
    if (const auto& layout = macro.callLayout) {
        env.variables().setCanonical(layout->canonicalName, layout->nameHash, std::move(value));
    } else {
        env.set(macro.name, std::move(value));
    }
}

}  // namespace

[[gnu::hot]] Flow run(const NodeList& nodes, const Scope& env, std::string& out) {
    // Nodes run in order into the one `out` buffer, and the length check follows each node that
    // writes. A break or continue from a statement returns at once, which is how the rest of a
    // loop body is skipped.
    for (const Node& node : nodes) {
        switch (node.kind()) {
            case Node::Kind::text:
                out.append(node.as<Node::Text>().value);
                checkLengthInline(out, *env);
                break;
            case Node::Kind::expression: {
                // Literal text in an output tag, the commonest, is written here.
                const Expression& expression = node.as<Expression>();
                if (const auto* literal = expression.getIf<Expression::String>()) {
                    // appendText is given the length limit directly. The check after the switch
                    // still applies the macro-relative rule of checkLength.
                    appendText(out, literal->value, env->limits().maximumTextLength);
                } else {
                    appendOutput(expression, env, out);
                }
                checkLengthInline(out, *env);
                break;
            }
            case Node::Kind::statement: {
                const Statement& statement = node.as<Statement>();
                // A macro statement only binds its value and cannot yield break or continue, so it
                // leaves the switch without a Flow.
                if (statement.kind() == Statement::Kind::macro) {
                    // The value shares the definition with the tree rather than copying it.
                    defineMacro(statement.as<Statement::Macro>(), Value::macro(node.sharedMacro()),
                                *env);
                    break;
                }
                // An if statement, the commonest, runs its branch from here.
                const Flow flow =
                    statement.kind() == Statement::Kind::if_
                        ? run(chosenBranch(statement.as<Statement::If>(), env), env, out)
                        : execute(statement, env, out);
                // Returning here rather than continuing lets the enclosing loop in executeFor see
                // the break or continue.
                if (flow != Flow::normal) {
                    return flow;
                }
                break;
            }
            case Node::Kind::comment:
                break;
        }
    }
    return Flow::normal;
}

std::string renderRoot(const NodeList& nodes, const Scope& root) {
    // This is declared first so it is destroyed last, after the budget and the text registration.
    // It runs on both normal return and exception, so the parked loop object lets go of the
    // rendering's items either way.
    struct ReleaseItems {
        ~ReleaseItems() { releaseSpareLoopItems(); }
    } releaseItems;
    // The budget installed here is what RenderBudget::current() finds during this rendering, so
    // nested entry points reuse it rather than starting their own count.
    const RenderBudget budget(root->limits());
    std::string out;
    const TextInProgress writing(out);
    out.reserve(4096);
    const Flow flow = run(nodes, root, out);
    // A break or continue outside any loop reaches the top as Flow. Here it is turned into the
    // ControlFlow exception for the caller to handle.
    if (flow != Flow::normal) {
        throw toControlFlow(flow);
    }
    return out;
}

}  // namespace interpreter

namespace {

// Runs `render` writing into `into`, as an entry point that renders into a text of the caller's.
// A rendering already running on the thread (a function it called renders more) goes on with
// its own account.
template <class Render>
void renderInto(const Scope& env, std::string& into, Render&& render) {
    // A budget is made only when no rendering is running on this thread. A nested render therefore
    // adds its steps and calls to the outer rendering's count.
    std::optional<RenderBudget> budget;
    if (RenderBudget::current() == nullptr) {
        budget.emplace(env->limits());
    }
    const TextInProgress writing(into);
    const Flow flow = render();
    if (flow != Flow::normal) {
        throw toControlFlow(flow);
    }
}

// The `caller` of a call block: renders the block's body in a scope below the one the block ran
// in. It holds that scope weakly: a template can store `caller` in a variable of that very scope,
// and a strong reference would then keep the scope alive forever.
class Caller {
public:
    // Only a weak reference to the block's scope is kept. holdWeakly() is called on the scope so
    // it knows such a reference exists. A missing caller argument list leaves parameters_ empty.
    Caller(const Scope& scope, const Statement::Call& block)
        : scope_(scope),
          parameters_(block.callerArgs.value_or(ExpressionList())),
          body_(block.body) {
        scope->holdWeakly();
    }

    Value operator()(const std::vector<Value>& args, const KeywordValues&, const Scope&) const {
        // If the call block's scope has already been destroyed (caller was stored and called
        // later), the lock yields null and the call fails rather than rendering into a dead scope.
        const Scope scope = scope_.lock();
        if (!scope) {
            throw TemplateError::runtime("caller called after its call block ended");
        }
        // Caller bodies count against the same call depth and step budget as macros.
        CallDepth depth(*scope);
        const Scope callerScope = Environment::make(scope);
        // Arguments pair with parameters by position; extra arguments are dropped and missing ones
        // stay unbound. For example, caller(1, 2, 3) with parameters (a, b) binds a=1 and b=2. A
        // parameter that is not an identifier is only rejected once an argument reaches it.
        // Keyword arguments are ignored.
        for (std::size_t i = 0; i < parameters_.size() && i < args.size(); ++i) {
            const auto* name = parameters_[i].getIf<Expression::Identifier>();
            if (!name) {
                throw TemplateError::runtime("Caller parameter must be an identifier");
            }
            callerScope->set(name->name, args[i]);
        }
        std::string out;
        {
            const TextInProgress writing(out);
            // The body renders into its own text, which becomes the call's value. A break or
            // continue cannot reach a loop outside an expression, so it is thrown as ControlFlow.
            const Flow flow = run(body_, callerScope, out);
            if (flow != Flow::normal) {
                throw toControlFlow(flow);
            }
        }
        return Value(std::move(out));
    }

private:
    std::weak_ptr<Environment> scope_;
    ExpressionList parameters_;
    NodeList body_;
};

[[gnu::noinline]] Flow executeCallBlock(const Statement::Call& block, const Scope& env,
                                        std::string& out) {
    // These empty lists stand in when the block names a bare callee such as `call foo` rather than
    // a call such as `call foo(1)`.
    static const ExpressionList noArguments;
    static const KeywordArguments noKeywords;
    const auto* call = block.callable.getIf<Expression::Call>();
    const Expression& calleeExpression = call ? call->callee : block.callable;
    const ExpressionList& argumentExpressions = call ? call->args : noArguments;
    const KeywordArguments& keywordExpressions = call ? call->kwargs : noKeywords;

    // The callee, then positional arguments, then keyword arguments are evaluated in the block's
    // own scope. `caller` exists only in callScope, so the arguments cannot see it.
    const Value callee = Interpreter::evaluateExpression(calleeExpression, env);
    const Scope callScope = Environment::make(env);
    // The Caller captures `env`, the scope the block ran in, so its body renders below that scope,
    // not below the callee's.
    callScope->set("caller", Value::function(Caller(env, block)));
    std::vector<Value> args;
    args.reserve(argumentExpressions.size());
    for (const Expression& argument : argumentExpressions) {
        args.push_back(Interpreter::evaluateExpression(argument, env));
    }
    KeywordValues kwargs;
    for (const auto& [name, expression] : keywordExpressions) {
        kwargs.emplace(name, Interpreter::evaluateExpression(expression, env));
    }
    Value result;
    // A function receives callScope as its scope. A macro is called through Interpreter::callMacro
    // with the same scope, so both see `caller`. Any other callee value is an error.
    if (callee.isFunction()) {
        result = callee.asFunction()(args, kwargs, callScope);
    } else if (callee.isMacro()) {
        result = Interpreter::callMacro(callee.asMacro(), args, kwargs, callScope);
    } else {
        throw TemplateError::runtime("Cannot call non-function value");
    }
    // The call's value is appended as its description, and the full checkLength is run since this
    // path bypasses run's inline check.
    result.appendDescription(out, env->limits().maximumTextLength);
    checkLength(out, *env);
    return Flow::normal;
}

// One filter of a filter block applied to `value`: a bare name, a call such as replace('a', 'b'),
// or a chain such as upper | replace('a', 'b'), applied from the left.
Value applyBlockFilter(const Expression& expression, Value value, const Scope& env) {
    // The filtered value is always the first argument, followed by the call's own arguments in
    // order, with keyword arguments evaluated after them.
    const auto withArguments = [&](std::string_view name, const ExpressionList& arguments,
                                   const KeywordArguments& keywords, Value operand) {
        std::vector<Value> args{std::move(operand)};
        for (const Expression& argument : arguments) {
            args.push_back(Interpreter::evaluateExpression(argument, env));
        }
        KeywordValues kwargs;
        for (const auto& [name, keyword] : keywords) {
            kwargs.emplace(name, Interpreter::evaluateExpression(keyword, env));
        }
        return Interpreter::applyFilter(name, args, kwargs, env);
    };
    // A bare name such as `upper` applies with the value as its only argument and no keywords.
    if (const auto* identifier = expression.getIf<Expression::Identifier>()) {
        return Interpreter::applyFilter(identifier->name, {std::move(value)}, KeywordValues(), env);
    }
    if (const auto* call = expression.getIf<Expression::Call>()) {
        // A call whose callee is not a plain name, such as a.b(), falls through to the error at
        // the end.
        if (const auto* callee = call->callee.getIf<Expression::Identifier>()) {
            return withArguments(callee->name, call->args, call->kwargs, std::move(value));
        }
    }
    // A chain such as `upper | replace('a', 'b')` is a Filter whose operand is `upper`. The
    // operand is applied first by recursion, giving upper(value), and then replace(that, 'a',
    // 'b'), so filters apply left to right.
    if (const auto* filter = expression.getIf<Expression::Filter>()) {
        Value inner = applyBlockFilter(filter->operand, std::move(value), env);
        return withArguments(filter->name, filter->args, filter->kwargs, std::move(inner));
    }
    throw TemplateError::runtime("Invalid filter expression in filter statement");
}

[[gnu::noinline]] Flow executeFilterBlock(const Statement::Filter& block, const Scope& env,
                                          std::string& out) {
    std::string captured;
    {
        const TextInProgress writing(captured);
        // The body renders into its own buffer. On break or continue, the captured text is
        // discarded and the flow passes up without applying the filter or writing to `out`.
        const Flow flow = run(block.body, env, captured);
        if (flow != Flow::normal) {
            return flow;
        }
    }
    applyBlockFilter(block.filterExpr, Value(std::move(captured)), env)
        .appendDescription(out, env->limits().maximumTextLength);
    checkLength(out, *env);
    return Flow::normal;
}

// This is declared ahead because the list, keyword and optional helpers below recurse back into
// it.
void appendDebugText(std::string& out, const Expression& e);

void appendDebugList(std::string& out, const ExpressionList& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            out.append(", ");
        }
        appendDebugText(out, list[i]);
    }
    out.push_back(']');
}

void appendDebugKeywords(std::string& out, const KeywordArguments& keywords) {
    // An empty keyword list prints as "[:]", so it is distinguishable from an empty positional
    // list "[]".
    if (keywords.empty()) {
        out.append("[:]");
        return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& [name, value] : keywords) {
        out.append(first ? "\"" : ", \"").append(name).append("\": ");
        appendDebugText(out, value);
        first = false;
    }
    out.push_back(']');
}

void appendDebugOptional(std::string& out, std::string_view label,
                         const std::optional<Expression>& e) {
    out.append(", ").append(label).append(": ");
    if (e) {
        appendDebugText(out, *e);
    } else {
        out.append("nil");
    }
}

// The syntax tree as its case names with their payloads, e.g.
// member(identifier("a"), call(identifier("f"), [], [:]), computed: true).
void appendDebugText(std::string& out, const Expression& e) {
    // These tables are indexed by the operator's enum value, so their order must match the order
    // of the UnaryOp and BinaryOp enumerators.
    static constexpr const char* unaryNames[] = {"not", "minus", "plus", "splat"};
    static constexpr const char* binaryNames[] = {
        "add",     "subtract",     "multiply", "divide",   "floorDivide", "power",
        "modulo",  "concat",       "equal",    "notEqual", "less",        "lessEqual",
        "greater", "greaterEqual", "and",      "or",       "in",          "notIn"};
    // Text is wrapped in double quotes exactly as it is, with nothing escaped inside.
    const auto quoted = [&](const std::string& text) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
    };
    switch (e.kind()) {
        case K::string:
            out.append("string(");
            quoted(e.as<Expression::String>().value);
            break;
        case K::number:
            out.append("number(").append(Value(e.as<Expression::Number>().value).description());
            break;
        case K::integer:
            out.append("integer(").append(std::to_string(e.as<Expression::Integer>().value));
            break;
        case K::boolean:
            out.append("boolean(").append(e.as<Expression::Boolean>().value ? "true" : "false");
            break;
        // null has no payload, so it returns before the closing parenthesis that every other case
        // shares at the end.
        case K::null:
            out.append("null");
            return;
        case K::array:
            out.append("array(");
            appendDebugList(out, e.as<Expression::Array>().items);
            break;
        case K::tuple:
            out.append("tuple(");
            appendDebugList(out, e.as<Expression::Tuple>().items);
            break;
        case K::object: {
            out.append("object([");
            bool first = true;
            for (const auto& [key, value] : e.as<Expression::Object>().entries) {
                out.append(first ? "" : ", ");
                first = false;
                // Object keys are either strings, which are quoted, or integers, which are printed
                // bare.
                if (key.isString()) {
                    quoted(key.asString());
                } else {
                    out.append(std::to_string(key.asInt()));
                }
                out.append(": ");
                appendDebugText(out, value);
            }
            out.push_back(']');
            break;
        }
        case K::identifier:
            out.append("identifier(");
            quoted(e.as<Expression::Identifier>().name);
            break;
        case K::unary: {
            const auto& unary = e.as<Expression::Unary>();
            // For example, `not a` prints as unary(not, identifier("a")).
            out.append("unary(").append(unaryNames[static_cast<int>(unary.op)]).append(", ");
            appendDebugText(out, unary.operand);
            break;
        }
        case K::binary: {
            const auto& binary = e.as<Expression::Binary>();
            out.append("binary(").append(binaryNames[static_cast<int>(binary.op)]).append(", ");
            appendDebugText(out, binary.left);
            out.append(", ");
            appendDebugText(out, binary.right);
            break;
        }
        case K::ternary: {
            const auto& ternary = e.as<Expression::Ternary>();
            out.append("ternary(");
            appendDebugText(out, ternary.value);
            out.append(", test: ");
            appendDebugText(out, ternary.test);
            appendDebugOptional(out, "alternate", ternary.alternate);
            break;
        }
        case K::call: {
            const auto& call = e.as<Expression::Call>();
            out.append("call(");
            appendDebugText(out, call.callee);
            out.append(", ");
            appendDebugList(out, call.args);
            out.append(", ");
            appendDebugKeywords(out, call.kwargs);
            break;
        }
        case K::member: {
            const auto& member = e.as<Expression::Member>();
            out.append("member(");
            appendDebugText(out, member.object);
            out.append(", ");
            appendDebugText(out, member.key);
            out.append(member.computed ? ", computed: true" : ", computed: false");
            break;
        }
        case K::slice: {
            const auto& slice = e.as<Expression::Slice>();
            out.append("slice(");
            appendDebugText(out, slice.object);
            appendDebugOptional(out, "start", slice.start);
            appendDebugOptional(out, "stop", slice.stop);
            appendDebugOptional(out, "step", slice.step);
            break;
        }
        case K::filter: {
            const auto& filter = e.as<Expression::Filter>();
            out.append("filter(");
            appendDebugText(out, filter.operand);
            out.append(", ");
            quoted(filter.name);
            out.append(", ");
            appendDebugList(out, filter.args);
            out.append(", ");
            appendDebugKeywords(out, filter.kwargs);
            break;
        }
        case K::test: {
            const auto& test = e.as<Expression::Test>();
            out.append("test(");
            appendDebugText(out, test.operand);
            out.append(", ");
            quoted(test.name);
            out.append(", ");
            appendDebugList(out, test.args);
            out.append(test.negated ? ", negated: true" : ", negated: false");
            break;
        }
    }
    // Every case except null leaves its parenthesis open for this shared closing one.
    out.push_back(')');
}

// `set ns.name = value` on an object that only its variable holds (a namespace, typically):
// changed where it is bound, which is what the copy written back to the same binding would hold.
// False, changing nothing, where the object is shared or the copy is needed for any other reason.
bool assignMemberInPlace(const Expression::Member& member, const Value& value, Environment& env) {
    const auto* variable = member.object.getIf<Expression::Identifier>();
    const auto* name = member.key.getIf<Expression::Identifier>();
    // Only `name.key` with a plain name and a literal key qualifies. The depth check refuses a
    // value that, nested one level into the object, would exceed Value::maximumDepth, leaving that
    // case to the general path.
    if (!variable || !name || member.computed || value.depth() + 1 > Value::maximumDepth) {
        return false;
    }
    // The nearest binding: the one the object is read from and the copy would be written to.
    auto* bound = const_cast<Value*>(findName(env, *variable));
    // `bound == &value` means the value being stored is the binding itself, as in `set ns.x = ns`.
    // Changing the object in place would then alias it, so the copying path is used instead.
    if (!bound || bound == &value) {
        return false;
    }
    // changeUniqueObject decides whether the object is held only by this binding. Its result is
    // returned so a shared object falls back to the copy-and-write path in Interpreter::assign.
    return bound->changeUniqueObject(
        [&](Value::Object& object) { object.updateValue(ObjectKey(name->name), value); });
}

// Whether `read` reads what assigning to `target` writes: the same name, or the same key of the
// same name. Names are compared as written; a name spelled otherwise is taken for another.
bool readsTarget(const Expression& target, const Expression& read) {
    // `set x = x ~ 'a'` matches because both are `x`. `set ns.a = ns.a + 1` matches because both
    // are the same name and key.
    if (const auto* name = target.getIf<Expression::Identifier>()) {
        const auto* other = read.getIf<Expression::Identifier>();
        return other != nullptr && other->name == name->name;
    }
    const auto* member = target.getIf<Expression::Member>();
    const auto* other = read.getIf<Expression::Member>();
    // Computed members such as ns['a'] never match, even when their keys would be equal at run
    // time.
    if (member == nullptr || other == nullptr || member->computed || other->computed) {
        return false;
    }
    const auto* object = member->object.getIf<Expression::Identifier>();
    const auto* otherObject = other->object.getIf<Expression::Identifier>();
    const auto* key = member->key.getIf<Expression::Identifier>();
    const auto* otherKey = other->key.getIf<Expression::Identifier>();
    return object != nullptr && otherObject != nullptr && key != nullptr && otherKey != nullptr &&
           object->name == otherObject->name && key->name == otherKey->name;
}

// The binding that assigning to `target` replaces, when it holds `value`'s storage: lets go of
// it, so that `value` may be the storage's only holder, until restore() puts it back. The
// binding is the scope's own for a name, the member of a uniquely held object for a member, as
// Interpreter::assign writes them.
class AssignedBinding {
public:
    AssignedBinding(const Expression& target, const Value& value, Environment& env) {
        // For a plain name, only the current scope's own variables are searched. That is where
        // Interpreter::assign writes, so a binding in an outer scope is never released.
        if (const auto* name = target.getIf<Expression::Identifier>()) {
            Value* bound = env.variables().find(name->name);
            if (bound != nullptr && bound->isSameHolding(value)) {
                // Clearing the binding drops its hold on the storage, so `value` can become the
                // only holder and the append can happen in place.
                bound->setUndefined();
                released_ = bound;
            }
            return;
        }
        const auto& member = target.as<Expression::Member>();
        auto* object =
            const_cast<Value*>(findName(env, member.object.as<Expression::Identifier>()));
        if (object == nullptr) {
            return;
        }
        const std::string& key = member.key.as<Expression::Identifier>().name;
        try {
            // The member's value can only be released inside a uniquely held object. A shared
            // object is left untouched, and no release is recorded.
            object->changeUniqueObject([&](Value::Object& entries) {
                const Value* bound = findValue(entries, key);
                if (bound != nullptr && bound->isSameHolding(value)) {
                    // The pointer is recomputed from the index into the mutable values array,
                    // because findValue gives only a const pointer.
                    const auto position = static_cast<std::size_t>(bound - entries.values().data());
                    released_ = &entries.values()[position];
                    released_->setUndefined();
                }
            });
        } catch (...) {
            // If the release happened but changeUniqueObject then threw, the binding is refilled
            // before the exception propagates, so the variable is not left undefined.
            if (released_ != nullptr) {
                *released_ = value;
            }
            throw;
        }
        // object_ is kept only when something was released, so restore() knows whether to go back
        // through the object.
        object_ = released_ != nullptr ? object : nullptr;
    }

    // Puts `value` back where it was released from: the append failed.
    void restore(const Value& value) {
        // If nothing was released, there is nothing to put back: the binding still holds its
        // value.
        if (released_ == nullptr) {
            return;
        }
        if (object_ == nullptr) {
            *released_ = value;
            return;
        }
        // Writing through changeUniqueObject again keeps the object's uniqueness rule while the
        // member is refilled.
        object_->changeUniqueObject([&](Value::Object&) { *released_ = value; });
    }

private:
    Value* released_ = nullptr;
    Value* object_ = nullptr;
};

// Assigns `value` to `target` once `grow` grew it, which it may do in place when the binding,
// let go of meanwhile, was the only other holder of its storage.
template <class Grow>
void assignGrown(const Expression& target, Value& value, const Scope& env, Grow&& grow) {
    // The order matters. First release the binding so the append can be in place, then grow. On
    // failure, restore the old value, since nothing was assigned. Only after a successful grow is
    // the result assigned.
    AssignedBinding binding(target, value, *env);
    try {
        grow();
    } catch (...) {
        binding.restore(value);
        throw;
    }
    Interpreter::assign(target, value, env);
}

// assignJoined() for the run's leftmost operand and its links from the top down.
bool assignJoinedRun(const Expression& target, const Expression& leftmost,
                     std::span<const Expression::Binary* const> links, const Scope& env) {
    // The leftmost operand must read the very binding being assigned, or growing it in place would
    // change some other variable.
    if (!readsTarget(target, leftmost)) {
        return false;
    }
    Value left;
    {
        Value storage;
        // The value is read without a copy, then kept in `left` as a Value that, as the
        // isSameHolding test in AssignedBinding checks, holds the binding's storage. The temporary
        // `storage` goes out of scope before the binding is released.
        const Value& read = borrowedValue(leftmost, env, storage);
        if (!read.isString() && !read.isArray()) {
            return false;
        }
        left = read;
    }
    const RenderLimits& limits = env->limits();
    // Text case: operands are gathered before the binding is released or changed, so an operand
    // that reads the variable still sees its old value.
    if (left.isString()) {
        // What the run adds, gathered apart: its operands must read the binding unchanged.
        std::string added;
        {
            const TextInProgress writing(added);
            // Links run from the innermost, nearest the leftmost operand, outward, which is the
            // run's evaluation order. For `x ~ 'a' ~ 'b'`, 'a' is appended before 'b'.
            for (auto link = links.rbegin(); link != links.rend(); ++link) {
                appendJoinedOperand((*link)->right, env, added);
                // The limit is checked as each operand is added. For example, with left at 90
                // bytes and a limit of 100, an operand bringing `added` to 15 fails at 105 before
                // later operands are evaluated.
                checkTextLength(left.asString().size() + added.size(), limits);
            }
        }
        assignGrown(target, left, env, [&] {
            // If the text cannot be appended in place, a new text of the exact combined size
            // replaces `left`.
            if (!left.appendTextInPlace(added)) {
                std::string text;
                text.reserve(left.asString().size() + added.size());
                text.append(left.asString()).append(added);
                left = Value(std::move(text));
            }
        });
        return true;
    }
    std::vector<Value> added;
    // The binding's items followed by those added, in new storage.
    const auto joined = [&] {
        std::vector<Value> items;
        items.reserve(left.asArray().size() + added.size());
        items.insert(items.end(), left.asArray().begin(), left.asArray().end());
        items.insert(items.end(), added.begin(), added.end());
        return Value(std::move(items));
    };
    // The run's value so far once an operand is not an array to add: from there it is evaluated
    // as any run would be.
    std::optional<Value> result;
    // Array case: for `xs + [1] + [2]`, the links are walked from the inner one to the top.
    // `added` becomes [1, 2], checked against the array limit at each step.
    for (auto link = links.rbegin(); link != links.rend(); ++link) {
        Value storage;
        const Value& right = borrowedValue((*link)->right, env, storage);
        if (!result) {
            // Only `+` with an array operand keeps extending `added`. The first `~` or non-array
            // operand ends the in-place path.
            if ((*link)->op == Expression::BinaryOp::add && right.isArray()) {
                const Value::Array& items = right.asArray();
                checkArrayLength(left.asArray().size() + added.size() + items.size(), limits);
                added.insert(added.end(), items.begin(), items.end());
                continue;
            }
            // From the first operand that ends the in-place path, the joined array so far becomes
            // an ordinary value. That operand and every later link are combined by
            // evaluateBinaryValues, as a normal evaluation would.
            result = joined();
        }
        result = Interpreter::evaluateBinaryValues((*link)->op, *result, right, limits);
    }
    // Once the run left the array path, its value is a fresh result, assigned the ordinary way
    // with no in-place growth.
    if (result) {
        Interpreter::assign(target, *result, env);
        return true;
    }
    assignGrown(target, left, env, [&] {
        // If the items cannot be appended in place, `left` is replaced by a new array of the old
        // and added items.
        if (!left.appendItemsInPlace(added)) {
            left = joined();
        }
    });
    return true;
}

}  // namespace

namespace interpreter {

bool assignJoined(const Expression& target, const Expression::Binary& join, const Scope& env) {
    // withJoinRun splits the expression into its leftmost operand and links. The lambda's bool,
    // whether the in-place path applied, is passed back unchanged.
    return withJoinRun(
        join, [&](const Expression& leftmost, std::span<const Expression::Binary* const> links) {
            return assignJoinedRun(target, leftmost, links, env);
        });
}

namespace {

[[gnu::noinline]] Flow executeSet(const Statement::Set& set, const Scope& env) {
    // The value form (`set x = expr`) tries the in-place join for a + or ~ run first. If that
    // declines, having evaluated nothing visible, the expression is evaluated and assigned
    // normally.
    if (set.value) {
        const auto* join = set.value->getIf<Expression::Binary>();
        if (join == nullptr || !isJoin(join->op) || !assignJoined(set.target, *join, env)) {
            Interpreter::assign(set.target, Interpreter::evaluateExpression(*set.value, env), env);
        }
        return Flow::normal;
    }
    std::string captured;
    {
        const TextInProgress writing(captured);
        // The block form renders its body as the value. A break or continue inside it propagates
        // with no assignment made.
        const Flow flow = run(set.body, env, captured);
        if (flow != Flow::normal) {
            return flow;
        }
    }
    Interpreter::assign(set.target, Value(std::move(captured)), env);
    return Flow::normal;
}

}  // namespace

[[gnu::hot]] Flow execute(const Statement& statement, const Scope& env, std::string& out) {
    using S = Statement::Kind;
    // Both the program and generation kinds simply run their bodies in the current scope, with no
    // new scope.
    switch (statement.kind()) {
        case S::program:
            return run(statement.as<Statement::Program>().body, env, out);
        case S::generation:
            return run(statement.as<Statement::Generation>().body, env, out);
        case S::set:
            return executeSet(statement.as<Statement::Set>(), env);
        case S::if_:
            return run(chosenBranch(statement.as<Statement::If>(), env), env, out);
        case S::for_:
            return executeFor(statement.as<Statement::For>(), env, out);
        case S::macro:
            // Here the macro value is made from the statement itself, whereas run uses the node's
            // shared definition. The binding goes through the same defineMacro.
            defineMacro(statement.as<Statement::Macro>(),
                        Value::macro(statement.as<Statement::Macro>()), *env);
            return Flow::normal;
        case S::call:
            return executeCallBlock(statement.as<Statement::Call>(), env, out);
        case S::filter:
            return executeFilterBlock(statement.as<Statement::Filter>(), env, out);
        case S::break_:
            return Flow::break_;
        case S::continue_:
            return Flow::continue_;
    }
    // This is reached only for a kind no case handles, which is treated as doing nothing.
    return Flow::normal;
}

}  // namespace interpreter

std::string Interpreter::interpret(const NodeList& nodes, const Scope& environment) {
    // A fresh root with no parent is made from the caller's variables. The policies and limits are
    // then copied over before rendering.
    const Scope root = Environment::make(nullptr, environment->variables());
    root->setPolicies(environment->policies());
    root->setLimits(environment->limits());
    return renderRoot(nodes, root);
}

void Interpreter::interpret(const NodeList& nodes, const Scope& env, std::string& into) {
    // Unlike the overload above, this renders directly in `env` and appends to the caller's text,
    // joining any budget already running.
    renderInto(env, into, [&] { return run(nodes, env, into); });
}

void Interpreter::executeStatementWithOutput(const Statement& statement, const Scope& env,
                                             std::string& into) {
    // A single statement runs with the same budget and text-registration handling as a whole node
    // list.
    renderInto(env, into, [&] { return execute(statement, env, into); });
}

[[gnu::hot]] void Interpreter::assign(const Expression& target, const Value& value,
                                      const Scope& env) {
    switch (target.kind()) {
        case K::identifier: {
            const auto& name = target.as<Expression::Identifier>();
            // A nonzero scopeHash means the parser resolved the name, so the canonical set matches
            // the lookups that findName makes.
            if (name.scopeHash != 0) {
                env->variables().setCanonical(name.name, name.scopeHash, value);
            } else {
                env->set(name.name, value);
            }
            return;
        }
        case K::tuple: {
            const ExpressionList& targets = target.as<Expression::Tuple>().items;
            // Tuple targets need an array of exactly matching length. For example, `a, b = [1, 2,
            // 3]` fails with "2 variables and 3 values." Items are then assigned left to right,
            // and nested tuples recurse.
            if (!value.isArray()) {
                throw TemplateError::runtime("Cannot unpack non-array value for tuple assignment.");
            }
            const Value::Array& items = value.asArray();
            if (targets.size() != items.size()) {
                throw TemplateError::runtime(
                    "Tuple assignment mismatch: " + std::to_string(targets.size()) +
                    " variables and " + std::to_string(items.size()) + " values.");
            }
            for (std::size_t i = 0; i < targets.size(); ++i) {
                assign(targets[i], items[i], env);
            }
            return;
        }
        case K::member: {
            const auto& member = target.as<Expression::Member>();
            // The in-place path avoids copying the whole object when its binding is its only
            // holder. Otherwise, the object is read, copied, updated and written back.
            if (assignMemberInPlace(member, value, *env)) {
                return;
            }
            const Value object = evaluateExpression(member.object, env);
            std::optional<ObjectKey> key;
            // The key is resolved before the object is checked, so an invalid computed key throws
            // even when the target turns out not to be an object.
            if (member.computed) {
                key = evaluateExpression(member.key, env).asObjectKey();
                if (!key) {
                    throw TemplateError::runtime(
                        "Computed property key must be a string or integer");
                }
            } else if (const auto* name = member.key.getIf<Expression::Identifier>()) {
                key = ObjectKey(name->name);
            } else {
                throw TemplateError::runtime("Property assignment requires identifier");
            }
            // Assigning a member of a value that is not an object is silently ignored.
            if (!object.isObject()) {
                return;
            }
            const auto* variable = member.object.getIf<Expression::Identifier>();
            if (!variable) {
                return;  // the updated copy would reach nothing
            }
            // The copy is updated and written to the nearest binding of the variable in the scope
            // chain, replacing the old object there.
            Value::Object updated = object.asObject();
            updated.updateValue(std::move(*key), value);
            env->setInChain(variable->name, Value(std::move(updated)));
            return;
        }
        default: {
            // The error names the bad target by its syntax tree, as appendDebugText prints it.
            std::string message = "Invalid target for assignment: ";
            appendDebugText(message, target);
            throw TemplateError::runtime(std::move(message));
        }
    }
}

}  // namespace templates
