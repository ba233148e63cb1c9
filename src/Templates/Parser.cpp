/*
 * Turns a stream of template tokens into a tree of text, comment, expression and statement nodes
 * by recursive descent. parseTokens drives a TokenParser, which pulls tokens lazily through a
 * four-slot window, charges the strings, lists and nodes it makes to a CompileBudget, and bounds
 * recursion with NestingGuard and tree depth with enterTreeLevel and made. Statements read their
 * bodies with parseNodesUntil, which stops in front of an end tag and leaves that tag to the
 * caller. Expressions descend from ternary through or, and, not, comparison, plus and minus,
 * concatenation, filters, multiplication, power and unary signs down to access chains and
 * primaries. Parser::parse runs the same path over a finished token list with the budget from
 * CompileBudget::unbounded().
 */
#include "templates/Parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "CompileBudget.h"
#include "Operators.h"
#include "TokenStream.h"
#include "templates/Expression.h"
#include "templates/Statement.h"
#include "templates/TemplateError.h"
#include "templates/Unicode.h"

namespace templates {

namespace {

using Kind = Token::Kind;
using UnaryOp = Expression::UnaryOp;
using BinaryOp = Expression::BinaryOp;

// Kinds that may stand where a name is expected; a keyword used so names itself.
bool allowedAsIdentifier(Kind kind) {
    // These are the same twelve kinds that parsePrimary turns into a variable name, so a keyword
    // in name position reads the same wherever it stands.
    switch (kind) {
        case Kind::identifier:
        case Kind::if_:
        case Kind::for_:
        case Kind::in:
        case Kind::and_:
        case Kind::or_:
        case Kind::not_:
        case Kind::is:
        case Kind::else_:
        case Kind::set:
        case Kind::break_:
        case Kind::continue_:
            return true;
        default:
            return false;
    }
}

// Kinds that start an operand and so continue an implicit concatenation.
bool primaryExpressionStarter(Kind kind) {
    // Keyword kinds, null and the sign operators are left out. So in "a if b" the operand ends at
    // "if" and the ternary sees it, and in "a -b" the minus is subtraction, not a new operand.
    switch (kind) {
        case Kind::string:
        case Kind::identifier:
        case Kind::number:
        case Kind::boolean:
        case Kind::openParen:
        case Kind::openBracket:
        case Kind::openBrace:
            return true;
        default:
            return false;
    }
}

// After ".0" a call or subscript may follow, but a string, name, number, boolean or brace would
// otherwise start an implicit concatenation; consumeIntegerAttribute refuses those, so "x.0 'y'"
// fails.
bool invalidAfterIntegerAttribute(Kind kind) {
    return primaryExpressionStarter(kind) && kind != Kind::openParen && kind != Kind::openBracket;
}

// "in" is a comparison here; the two-token "not in" is matched separately in parseComparison.
std::optional<BinaryOp> comparisonOperator(Kind kind) {
    switch (kind) {
        case Kind::equal:
        case Kind::notEqual:
        case Kind::less:
        case Kind::lessEqual:
        case Kind::greater:
        case Kind::greaterEqual:
        case Kind::in:
            return binaryOperator(kind);
        default:
            return std::nullopt;
    }
}

std::optional<BinaryOp> multiplicativeOperator(Kind kind) {
    switch (kind) {
        case Kind::multiply:
        case Kind::divide:
        case Kind::floorDivide:
        case Kind::modulo:
            return binaryOperator(kind);
        default:
            return std::nullopt;
    }
}

// Every parse error leaves through here as the parser case of TemplateError; parseTokens checks
// for that case to decide whether to drain the lexer.
[[noreturn]] void fail(std::string message) {
    throw TemplateError::parser(std::move(message));
}

// The whole text must convert: "42" gives 42, while "99999999999999999999" is all digits but
// exceeds the int64 maximum 9223372036854775807 and is reported as too large. Empty text, or any
// other character, is reported as invalid.
std::int64_t parseIntegerLiteral(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) {
        return value;
    }
    const bool allDigits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (allDigits) {
        fail(fmt::format("Integer literal '{}' is too large.", unicode::excerpt(text)));
    }
    fail(fmt::format("Invalid integer literal '{}'.", unicode::excerpt(text)));
}

// Callers pass only text holding a "." (parsePrimary checks for it), so the find below locates the
// point.
double parseNumberLiteral(std::string_view text) {
    // Number tokens hold no sign and no exponent, only digits and one "."; digits of other
    // scripts do not convert.
    const bool plain = std::all_of(text.begin(), text.end(),
                                   [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    double value = 0;
    if (plain) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                                  std::chars_format::fixed);
        if (end == text.data() + text.size()) {
            if (error == std::errc()) {
                return value;
            }
            if (error == std::errc::result_out_of_range) {
                // Too many digits before the point overflow to infinity; nothing else can leave
                // the range.
                const bool nonzero = std::any_of(text.begin(), text.begin() + text.find('.'),
                                                 [](char c) { return c != '0'; });
                // For "1" followed by 400 zeros and ".5" the result is infinity. When only zeros
                // precede the point, as for a tiny fraction whose digits lie past the range of
                // double, the value is 0.0.
                return nonzero ? std::numeric_limits<double>::infinity() : 0.0;
            }
        }
    }
    fail(fmt::format("Invalid number literal '{}'.", unicode::excerpt(text)));
}

// "0" and "00" are plain indices; "01" is refused. Characters, not bytes: a "0" carrying a
// combining mark is not a "0". The characters are visited, not listed: a number may be as long
// as the template.
bool hasLeadingZero(std::string_view text) {
    // Traces: "0" sets nothing after the first character and gives false; "00" sees a second "0",
    // so leadingZero stays false; "01" sees "1" after the first "0" and gives true; "10" fails the
    // first check and gives false.
    bool first = true;
    bool leadingZero = false;
    unicode::forEachCharacter(text, [&](std::string_view character) {
        if (first) {
            first = false;
            return character == "0";
        }
        leadingZero = character != "0";
        return !leadingZero;
    });
    return leadingZero;
}

// Call arguments split by form: "f(a, k=1, b)" gives positional a and b and the keyword entry k.
struct Arguments {
    std::vector<Expression> positional;
    KeywordArguments keywords;
};

// The empty eof token fills the window before any read and stands for every position past the end
// of a list.
Token endOfInput() {
    return Token(Kind::eof, std::string(), 0);
}

// A list of tokens handed out in turn; past its end, empty `eof` tokens.
class ListedTokens final : public TokenStream {
public:
    // Only a reference to the vector is held; it must outlive this object, as it does for the call
    // in Parser::parse.
    explicit ListedTokens(const std::vector<Token>& tokens) : tokens_(tokens) {}
    Token next() override { return next_ < tokens_.size() ? tokens_[next_++] : endOfInput(); }

private:
    const std::vector<Token>& tokens_;
    std::size_t next_ = 0;
};

// One parser per parse; it owns the cursor and the depth counters, and all output is charged to
// the budget it was given.
class TokenParser {
public:
    TokenParser(TokenStream& tokens, CompileBudget& budget) : tokens_(tokens), budget_(budget) {}

    // The top level has no end tags, so text, comments, expressions and statements are read until
    // the stream reports eof.
    NodeList parseTemplate() {
        std::vector<Node> nodes;
        while (!check(Kind::eof)) {
            append(nodes, parseNode());
        }
        return budget_.share(std::move(nodes));
    }

private:
    // --- Cursor -------------------------------------------------------------------------------

    // The token at `index` in the stream. The parser looks at the current token and the one after
    // it, and reads a token it has just passed at most one advance later: four tokens, kept in
    // turn, hold all it reads.
    const Token& at(std::size_t index) {
        // Tokens are pulled only when first asked for and stored at index modulo four. A reference
        // returned here stays meaningful until the token four places later is read into the same
        // slot, which is why callers may hold the current token across one advance.
        while (read_ <= index) {
            window_[read_ % window_.size()] = tokens_.next();
            ++read_;
        }
        return window_[index % window_.size()];
    }
    const Token& current() { return at(current_); }
    bool check(Kind kind) { return current().kind() == kind; }
    // Peeks one past the current token without moving; used for "not in", keyword arguments and
    // end tags.
    Kind nextKind() { return at(current_ + 1).kind(); }
    void advance() { ++current_; }

    // Token text is cut with unicode::excerpt so long values do not flood the message.
    static std::string describe(const Token& token) {
        if (token.kind() == Kind::eof) {
            return "end of input";
        }
        return fmt::format("'{}' ({})", unicode::excerpt(token.value()), name(token.kind()));
    }

    // Asking for eof never succeeds, so consume can never step the cursor past the end of input.
    void consume(Kind kind, std::string_view message) {
        if (kind != Kind::eof && check(kind)) {
            advance();
            return;
        }
        fail(fmt::format("{} Got {} instead.", message, describe(current())));
    }

    // Keywords pass as names here (see allowedAsIdentifier); the text is copied through the budget
    // before the cursor moves.
    std::string consumeIdentifier() {
        if (!allowedAsIdentifier(current().kind())) {
            fail(fmt::format("Expected identifier but found {}.", name(current().kind())));
        }
        std::string text = budget_.copy(current().value());
        advance();
        return text;
    }

    // Every recursive cycle of the grammar passes through one of these.
    class NestingGuard {
    public:
        // The nesting limit is checked before the tree level is entered, and nothing is counted if
        // either check throws, so a failed guard leaves both counters as they were.
        explicit NestingGuard(TokenParser& parser) : parser_(parser) {
            if (parser_.nesting_ >= Parser::maximumNestingDepth) {
                tooDeep();
            }
            parser_.enterTreeLevel();
            ++parser_.nesting_;
        }
        // Undoes both the nesting count and the tree level that enterTreeLevel added in the
        // constructor.
        ~NestingGuard() {
            --parser_.nesting_;
            --parser_.statementDepth_;
        }
        NestingGuard(const NestingGuard&) = delete;
        NestingGuard& operator=(const NestingGuard&) = delete;

    private:
        TokenParser& parser_;
    };

    [[noreturn]] static void tooDeep() {
        fail(fmt::format("Template nesting exceeds the limit of {} levels.",
                         Parser::maximumNestingDepth));
    }

    [[noreturn]] static void treeTooDeep() {
        fail(fmt::format("Template expression or elif chain exceeds the limit of {} levels.",
                         Parser::maximumTreeDepth));
    }

    // One more level of the statement tree (a nested block or a link of an elif chain).
    void enterTreeLevel() {
        // statementDepth_ is raised by every NestingGuard and by each elif link, and is checked
        // against maximumTreeDepth before the increment.
        if (statementDepth_ >= Parser::maximumTreeDepth) {
            treeTooDeep();
        }
        ++statementDepth_;
    }

    // Every expression and node the parser makes passes here: it counts against the
    // compilation's memory. Operator, filter and access chains are parsed in loops and build
    // trees as deep as they are long; the depth each expression records keeps those within the
    // tree bound.
    Expression made(Expression expression) {
        // A loop such as "a + b + c + ..." makes each binary node one level deeper than its left
        // operand, so no recursion limit stops it; once the recorded depth passes maximumTreeDepth
        // the expression is refused here.
        if (expression.depth() > Parser::maximumTreeDepth) {
            treeTooDeep();
        }
        budget_.takeMade(expression);
        return expression;
    }
    // Nodes carry no depth check; their depth is bounded through the statements and expressions
    // inside them.
    Node made(Node node) {
        budget_.takeMade(node);
        return node;
    }

    // --- Nodes --------------------------------------------------------------------------------

    // Adjacent text merges into one node.
    void append(std::vector<Node>& nodes, Node node) {
        // Merging keeps one text node for runs of text tokens instead of one node per token.
        if (node.kind() == Node::Kind::text && !nodes.empty() &&
            nodes.back().kind() == Node::Kind::text) {
            const std::string& before = nodes.back().as<Node::Text>().value;
            const std::string& after = node.as<Node::Text>().value;
            // The joined size is charged before the joined string is built.
            budget_.take(CompileBudget::block(before.size() + after.size() + 1));
            nodes.back() = made(Node::text(before + after));
            return;
        }
        budget_.append(nodes, std::move(node));
    }

    // The reference to the current token is read after advance; the window still holds it at that
    // point.
    Node parseNode() {
        const Token& token = current();
        switch (token.kind()) {
            case Kind::text:
                advance();
                return made(Node::text(budget_.copy(token.value())));
            case Kind::comment:
                advance();
                return made(Node::comment(budget_.copy(token.value())));
            case Kind::openExpression: {
                advance();
                Expression expression = parseTernary();
                consume(Kind::closeExpression, "Expected '}}' after expression.");
                return made(Node::expression(std::move(expression)));
            }
            case Kind::openStatement:
                advance();
                return made(Node::statement(parseStatement()));
            default:
                // Any other token at node level, such as a stray "%}" or "}}", ends the parse.
                fail(fmt::format("Unexpected token type: {}", name(token.kind())));
        }
    }

    // Stops with the cursor on "{%" when the keyword after it is one of endKinds, or at eof; the
    // caller consumes the end tag or reports the block as unclosed. An end keyword not in the
    // list, such as "endfor" inside an if body, goes on to parseStatement and fails there as an
    // unknown statement.
    NodeList parseNodesUntil(std::initializer_list<Kind> endKinds) {
        std::vector<Node> nodes;
        while (!check(Kind::eof)) {
            if (check(Kind::openStatement) &&
                std::find(endKinds.begin(), endKinds.end(), nextKind()) != endKinds.end()) {
                break;
            }
            append(nodes, parseNode());
        }
        return budget_.share(std::move(nodes));
    }

    // "{%" keyword "%}" closing a block whose body stopped at that keyword (or at the end).
    void consumeEndTag(Kind keyword, std::string_view openMessage, std::string_view closeMessage) {
        // Used after parseNodesUntil, which may have stopped at eof; then the first consume
        // reports end of input.
        consume(Kind::openStatement, openMessage);
        consume(keyword, fmt::format("Expected '{}'.", name(keyword)));
        consume(Kind::closeStatement, closeMessage);
    }

    // --- Statements ---------------------------------------------------------------------------

    Statement parseStatement() {
        // One guard per statement: each nested block costs one nesting level and one tree level.
        NestingGuard guard(*this);
        const Token& keyword = current();
        switch (keyword.kind()) {
            case Kind::if_:
                advance();
                return parseIf();
            case Kind::for_:
                advance();
                return parseFor();
            case Kind::set:
                advance();
                return parseSet();
            case Kind::macro:
                advance();
                return parseMacro();
            case Kind::break_:
                advance();
                consume(Kind::closeStatement, "Expected '%}' after break.");
                // Only the "%}" is checked here; whether a loop encloses break or continue is not
                // decided by the parser.
                return Statement::break_();
            case Kind::continue_:
                advance();
                consume(Kind::closeStatement, "Expected '%}' after continue.");
                return Statement::continue_();
            case Kind::call:
                advance();
                return parseCallBlock();
            case Kind::filter:
                advance();
                return parseFilterBlock();
            case Kind::generation:
                advance();
                return parseGeneration();
            default:
                fail(fmt::format("Unknown statement: {}", unicode::excerpt(keyword.value())));
        }
    }

    // Each elif becomes an if in the alternate of the branch before it. The chain is read in a
    // loop: it is not nesting, though every link is a level of the tree.
    Statement parseIf() {
        // Trace: "{% if a %}x{% elif b %}y{% else %}z{% endif %}" collects branches (a, x) and (b,
        // y) and the alternate z, then folds them from the back into if a x else [if b y else z].
        struct Branch {
            Expression test;
            NodeList body;
        };
        std::vector<Branch> branches;
        NodeList alternate;
        // The links added by elif calls to enterTreeLevel are undone at once after the chain, not
        // by any guard.
        const std::size_t depthBefore = statementDepth_;
        while (true) {
            Expression test = parseTernary();
            consume(Kind::closeStatement, "Expected '%}' after if condition.");
            NodeList body = parseNodesUntil({Kind::elif, Kind::else_, Kind::endif});
            budget_.append(branches, Branch{std::move(test), std::move(body)});
            // parseNodesUntil stops only at one of the three keywords or at eof, so reaching eof
            // here means the if was never closed.
            if (!check(Kind::openStatement)) {
                fail("Unclosed if statement");
            }
            advance();
            // The cursor now stands on elif, else or endif.
            if (!check(Kind::elif)) {
                break;
            }
            advance();
            // Each elif is one level deeper in the built tree, so bodies of later branches and the
            // else body are parsed with these extra levels counted.
            enterTreeLevel();
        }
        if (check(Kind::else_)) {
            advance();
            consume(Kind::closeStatement, "Expected '%}' after else.");
            alternate = parseNodesUntil({Kind::endif});  // below the last link of the chain
            consumeEndTag(Kind::endif, "Expected '{%' for endif.", "Expected '%}' after endif.");
        } else {
            // Neither elif nor else, so parseNodesUntil stopped at endif.
            advance();  // endif
            consume(Kind::closeStatement, "Expected '%}' after endif.");
        }
        // Reset before folding so that the levels of the chain do not leak into whatever follows
        // the if.
        statementDepth_ = depthBefore;
        // Each pass wraps the last branch with the current alternate into a one-node list that
        // becomes the alternate of the branch before it, so the first branch ends on top.
        while (branches.size() > 1) {
            Branch& last = branches.back();
            std::vector<Node> link;
            budget_.append(link,
                           made(Node::statement(Statement::if_(
                               std::move(last.test), std::move(last.body), std::move(alternate)))));
            alternate = budget_.share(std::move(link));
            branches.pop_back();
        }
        return Statement::if_(std::move(branches.front().test), std::move(branches.front().body),
                              std::move(alternate));
    }

    Statement parseFor() {
        std::vector<std::string> names;
        // "{% for k, v in items %}" gives two names and a tuple loop variable; one name gives a
        // single variable.
        budget_.append(names, consumeIdentifier());
        while (check(Kind::comma)) {
            advance();
            budget_.append(names, consumeIdentifier());
        }
        // The loop variables are charged as a group before the LoopVar is built from them.
        budget_.takeLoopVariables(names.size());
        auto loopVar = names.size() == 1
                           ? Statement::LoopVar::single(std::move(names.front()))
                           : Statement::LoopVar::tuple(budget_.share(std::move(names)));
        consume(Kind::in, "Expected 'in' in for loop.");
        // The or-level leaves a following "if" to the loop's filter.
        Expression iterable = parseOr();
        std::optional<Expression> test;
        if (check(Kind::if_)) {
            advance();
            test = parseTernary();
        }
        consume(Kind::closeStatement, "Expected '%}' after for loop.");
        NodeList body = parseNodesUntil({Kind::else_, Kind::endfor});
        // The body stopped at else, endfor or eof; only the last is an error.
        if (!check(Kind::openStatement)) {
            fail("Unclosed for loop");
        }
        advance();
        NodeList elseBody;
        if (check(Kind::else_)) {
            advance();
            consume(Kind::closeStatement, "Expected '%}' after else.");
            elseBody = parseNodesUntil({Kind::endfor});
            consumeEndTag(Kind::endfor, "Expected '{%' for endfor.", "Expected '%}' after endfor.");
        } else {
            advance();  // endfor
            consume(Kind::closeStatement, "Expected '%}' after endfor.");
        }
        return Statement::for_(std::move(loopVar), std::move(iterable), std::move(body),
                               std::move(elseBody), std::move(test));
    }

    Statement parseSet() {
        // The target is parsed as an expression sequence, so "a, b = x, y" makes two tuples.
        Expression target = parseExpressionSequence();
        if (check(Kind::equals)) {
            advance();
            Expression value = parseExpressionSequence();
            consume(Kind::closeStatement, "Expected '%}' after set statement.");
            // The value form carries an empty body.
            return Statement::set(std::move(target), std::move(value), {});
        }
        consume(Kind::closeStatement, "Expected '%}' after set statement.");
        // "{% set x %}...{% endset %}" captures the body instead of a value.
        NodeList body = parseNodesUntil({Kind::endset});
        consumeEndTag(Kind::endset, "Expected '{%' for endset.", "Expected '%}' after endset.");
        // The block form is the one without a value.
        const std::optional<Expression> noValue;
        return Statement::set(std::move(target), noValue, std::move(body));
    }

    Statement parseMacro() {
        // Shape: "{% macro name(a, b=1) %}...{% endmacro %}"; an empty parameter list is allowed.
        std::string macroName = consumeIdentifier();
        consume(Kind::openParen, "Expected '(' after macro name.");
        std::vector<std::string> parameters;
        MacroDefaults defaults;
        if (!check(Kind::closeParen)) {
            while (true) {
                std::string parameter = consumeIdentifier();
                // The list keeps its own budget copy because the original name is moved into the
                // defaults table below when a default follows.
                budget_.append(parameters, budget_.copy(parameter));
                if (check(Kind::equals)) {
                    advance();
                    // The ordered-table entry is charged at the table's current size before the
                    // default is inserted.
                    budget_.takeOrderedEntry<std::string, Expression>(defaults.size());
                    defaults.updateValue(std::move(parameter), parseTernary());
                }
                if (!check(Kind::comma)) {
                    break;
                }
                advance();
            }
        }
        consume(Kind::closeParen, "Expected ')' after macro parameters.");
        consume(Kind::closeStatement, "Expected '%}' after macro definition.");
        NodeList body = parseNodesUntil({Kind::endmacro});
        consumeEndTag(Kind::endmacro, "Expected '{%' for endmacro.",
                      "Expected '%}' after endmacro.");
        // The layout is charged once the name, parameter list and number of defaults are final,
        // after the body has been read.
        budget_.takeMacroLayout(macroName, parameters, defaults.size());
        return Statement::macro(std::move(macroName), budget_.share(std::move(parameters)),
                                std::move(defaults), std::move(body));
    }

    Statement parseCallBlock() {
        std::optional<ExpressionList> callerArgs;
        // A "(" right after "call" is always read as the caller argument list, as in "{% call(x)
        // m() %}"; the callable follows it.
        if (check(Kind::openParen)) {
            advance();
            // Keyword entries are read and dropped.
            callerArgs = budget_.share(parseArguments().positional);
            consume(Kind::closeParen, "Expected ')' after caller arguments.");
        }
        Expression callable = parseTernary();
        consume(Kind::closeStatement, "Expected '%}' after call statement.");
        NodeList body = parseNodesUntil({Kind::endcall});
        consumeEndTag(Kind::endcall, "Expected '{%' for endcall.", "Expected '%}' after endcall.");
        return Statement::call(std::move(callable), std::move(callerArgs), std::move(body));
    }

    Statement parseFilterBlock() {
        // The filter expression is parsed as a full ternary; the block body is what it applies to.
        Expression filterExpr = parseTernary();
        consume(Kind::closeStatement, "Expected '%}' after filter statement.");
        NodeList body = parseNodesUntil({Kind::endfilter});
        consumeEndTag(Kind::endfilter, "Expected '{%' for endfilter.",
                      "Expected '%}' after endfilter.");
        return Statement::filter(std::move(filterExpr), std::move(body));
    }

    Statement parseGeneration() {
        // The generation block takes no arguments; "%}" must follow the keyword directly.
        consume(Kind::closeStatement, "Expected '%}' after generation statement.");
        NodeList body = parseNodesUntil({Kind::endgeneration});
        consumeEndTag(Kind::endgeneration, "Expected '{%' for endgeneration.",
                      "Expected '%}' after endgeneration.");
        return Statement::generation(std::move(body));
    }

    // --- Expressions, loosest to tightest -----------------------------------------------------

    Expression parseExpressionSequence() {
        // A single expression is returned as is; only a comma makes a tuple, with no trailing
        // comma accepted.
        Expression first = parseTernary();
        if (!check(Kind::comma)) {
            return first;
        }
        std::vector<Expression> items;
        budget_.append(items, std::move(first));
        while (check(Kind::comma)) {
            advance();
            budget_.append(items, parseTernary());
        }
        return made(Expression::tuple(budget_.share(std::move(items))));
    }

    Expression parseTernary() {
        // Each ternary level takes a guard, which bounds recursion through parentheses, brackets
        // and argument lists, since they all come back here.
        NestingGuard guard(*this);
        Expression value = parseOr();
        if (!check(Kind::if_)) {
            return value;
        }
        advance();
        // The condition is read at or-level, so a conditional inside it needs parentheses; a
        // missing else leaves the alternate empty.
        Expression test = parseOr();
        std::optional<Expression> alternate;
        if (check(Kind::else_)) {
            advance();
            // The alternate recurses here, so "a if b else c if d else e" groups as a if b else (c
            // if d else e).
            alternate = parseTernary();
        }
        return made(Expression::ternary(std::move(value), std::move(test), std::move(alternate)));
    }

    Expression parseOr() {
        Expression left = parseAnd();
        // Left-grouped: "a or b or c" is (a or b) or c.
        while (check(Kind::or_)) {
            advance();
            left = made(Expression::binary(BinaryOp::or_, std::move(left), parseAnd()));
        }
        return left;
    }

    Expression parseAnd() {
        Expression left = parseNot();
        while (check(Kind::and_)) {
            advance();
            left = made(Expression::binary(BinaryOp::and_, std::move(left), parseNot()));
        }
        return left;
    }

    Expression parseNot() {
        // A guard is taken only when "not" is present, since only then does this function call
        // itself.
        if (!check(Kind::not_)) {
            return parseComparison();
        }
        advance();
        NestingGuard guard(*this);
        return made(Expression::unary(UnaryOp::not_, parseNot()));
    }

    Expression parseComparison() {
        Expression left = parseTerm();
        while (true) {
            // Comparisons chain left to right, so "a < b < c" builds (a < b) < c.
            if (const auto op = comparisonOperator(current().kind())) {
                advance();
                left = made(Expression::binary(*op, std::move(left), parseTerm()));
            } else if (check(Kind::not_) && nextKind() == Kind::in) {
                advance();
                advance();
                left = made(Expression::binary(BinaryOp::notIn, std::move(left), parseTerm()));
            } else if (check(Kind::is)) {
                advance();
                // parseTest builds its node without made, so it is counted here.
                left = made(parseTest(std::move(left)));
            } else {
                return left;
            }
        }
    }

    // After "is": an optional "not", the test's name, then its arguments.
    Expression parseTest(Expression operand) {
        bool negated = false;
        if (check(Kind::not_)) {
            advance();
            negated = true;
        }
        std::string testName;
        // A name, or a literal word such as none or True, picks the test; the text kept is the
        // token's spelling.
        switch (current().kind()) {
            case Kind::identifier:
                testName = consumeIdentifier();
                break;
            case Kind::boolean:
            case Kind::null:
                // "is none", "is True": the word as written names the test.
                testName = budget_.copy(current().value());
                advance();
                break;
            default:
                fail(fmt::format("Expected test name but found {}.", name(current().kind())));
        }
        std::vector<Expression> args;
        // Parenthesised arguments take precedence; "x is sameas (y)" reads y as an argument list.
        if (check(Kind::openParen)) {
            advance();
            args = parseArguments().positional;
            consume(Kind::closeParen, "Expected ')' after test arguments.");
        } else {
            switch (current().kind()) {
                case Kind::string:
                case Kind::number:
                case Kind::boolean:
                case Kind::null:
                case Kind::identifier:
                    // Without parentheses, one bare argument is read at concatenation level, as in
                    // "x is divisibleby 3".
                    budget_.append(args, parseConcat());
                    break;
                default:
                    break;
            }
        }
        return Expression::test(std::move(operand), std::move(testName),
                                budget_.share(std::move(args)), negated);
    }

    Expression parseTerm() {
        Expression left = parseConcat();
        // Plus and minus group left: "a - b + c" is (a - b) + c.
        while (check(Kind::plus) || check(Kind::minus)) {
            const BinaryOp op = *binaryOperator(current().kind());
            advance();
            left = made(Expression::binary(op, std::move(left), parseConcat()));
        }
        return left;
    }

    Expression parseConcat() {
        Expression left = parseFilter();
        while (true) {
            if (check(Kind::concat)) {
                advance();
            } else if (!primaryExpressionStarter(current().kind())) {
                return left;
            }
            // Otherwise an operand right after an operand: implicit concatenation.
            left = made(Expression::binary(BinaryOp::concat, std::move(left), parseFilter()));
        }
    }

    Expression parseFilter() {
        // Filters apply to a product or power but not to a sum: "a * b | f" filters a * b, while
        // "a + b | f" filters only b.
        Expression operand = parseFactor();
        while (check(Kind::pipe)) {
            advance();
            std::string filterName = consumeIdentifier();
            Arguments args;
            if (check(Kind::openParen)) {
                advance();
                args = parseArguments();
                consume(Kind::closeParen, "Expected ')' after filter arguments.");
            }
            // Keyword arguments given to a filter are kept; positional ones are shared through the
            // budget.
            operand = made(Expression::filter(std::move(operand), std::move(filterName),
                                              budget_.share(std::move(args.positional)),
                                              std::move(args.keywords)));
        }
        return operand;
    }

    Expression parseFactor() {
        Expression left = parseExponent();
        // *, /, // and % group left: "a / b * c" is (a / b) * c.
        while (const auto op = multiplicativeOperator(current().kind())) {
            advance();
            left = made(Expression::binary(*op, std::move(left), parseExponent()));
        }
        return left;
    }

    Expression parseExponent() {
        Expression left = parseUnary();
        // Power also groups left here: "2 ** 3 ** 2" builds (2 ** 3) ** 2, and a sign binds
        // tighter, so "-2 ** 2" builds (-2) ** 2.
        while (check(Kind::power)) {
            advance();
            left = made(Expression::binary(BinaryOp::power, std::move(left), parseUnary()));
        }
        return left;
    }

    Expression parseUnary() {
        // Signs recurse, so "--x" nests two unary nodes, each under its own guard.
        if (!check(Kind::plus) && !check(Kind::minus)) {
            return parseAccess();
        }
        const UnaryOp op = check(Kind::plus) ? UnaryOp::plus : UnaryOp::minus;
        advance();
        NestingGuard guard(*this);
        return made(Expression::unary(op, parseUnary()));
    }

    Expression parseAccess() {
        Expression expr = parsePrimary();
        while (true) {
            // Calls, attributes and subscripts chain in any order, each wrapping the expression so
            // far: "a.b[0](x)" is a call on a subscript on an attribute.
            if (check(Kind::openParen)) {
                advance();
                Arguments args = parseArguments();
                consume(Kind::closeParen, "Expected ')' after arguments.");
                expr = made(Expression::call(std::move(expr),
                                             budget_.share(std::move(args.positional)),
                                             std::move(args.keywords)));
            } else if (check(Kind::dot)) {
                advance();
                expr = made(parseAttribute(std::move(expr)));
            } else if (check(Kind::openBracket)) {
                advance();
                expr = made(parseSubscript(std::move(expr)));
            } else {
                return expr;
            }
        }
    }

    // After ".": an integer index or a name.
    Expression parseAttribute(Expression object) {
        // "x.0" indexes like "x[0]"; the true flag marks it as a computed key, while a name after
        // "." is marked false.
        if (check(Kind::number)) {
            const std::int64_t index = consumeIntegerAttribute();
            return Expression::member(std::move(object), made(Expression::integer(index)), true);
        }
        if (allowedAsIdentifier(current().kind())) {
            return Expression::member(std::move(object),
                                      made(Expression::identifier(consumeIdentifier())), false);
        }
        fail(fmt::format("Expected identifier or integer after '.' but found {}.",
                         name(current().kind())));
    }

    // After "[": an index, or a slice when a colon follows the (optional) start.
    Expression parseSubscript(Expression object) {
        // A bound is absent when the next token already closes it.
        auto bound = [this]() -> std::optional<Expression> {
            if (check(Kind::closeBracket) || check(Kind::colon)) {
                return std::nullopt;
            }
            return parseTernary();
        };
        std::optional<Expression> start = bound();
        // Cases: "[i]" is an index; "[:]" is a slice with nothing set; "[1:]" sets the start;
        // "[::2]" sets only the step. A second colon requires a step expression, so "[1::]" fails.
        Expression result = [&] {
            if (check(Kind::colon)) {
                advance();
                std::optional<Expression> stop = bound();
                std::optional<Expression> step;
                if (check(Kind::colon)) {
                    advance();
                    step = parseTernary();
                }
                return Expression::slice(std::move(object), std::move(start), std::move(stop),
                                         std::move(step));
            }
            // "[]" has neither a start nor a colon.
            if (!start) {
                fail("Invalid subscript");
            }
            return Expression::member(std::move(object), std::move(*start), true);
        }();
        consume(Kind::closeBracket, "Expected ']' after index.");
        return result;
    }

    std::int64_t consumeIntegerAttribute() {
        const std::string_view text = current().value();
        advance();
        // "x.1.5" arrives as the number "1.5" and "x.01" has a leading zero; both are refused.
        // "x.0" and "x.00" give index 0.
        if (text.find('.') != std::string_view::npos || hasLeadingZero(text)) {
            fail(fmt::format("Invalid integer '{}' after '.'.", unicode::excerpt(text)));
        }
        const std::int64_t value = parseIntegerLiteral(text);
        // The token after the number is peeked but not consumed.
        if (invalidAfterIntegerAttribute(current().kind())) {
            fail(fmt::format("Unexpected {} '{}' after '.{}'.", name(current().kind()),
                             unicode::excerpt(current().value()), unicode::excerpt(text)));
        }
        return value;
    }

    Arguments parseArguments() {
        Arguments args;
        // "f()" returns with both lists empty.
        if (check(Kind::closeParen)) {
            return args;
        }
        while (true) {
            // Only a plain identifier followed by "=" makes a keyword entry; a keyword-kind name
            // there is parsed as an expression.
            if (check(Kind::identifier) && nextKind() == Kind::equals) {
                std::string keyword = budget_.copy(current().value());
                advance();
                advance();
                budget_.takeKeywordEntry();
                // A repeated keyword keeps the later value; the entry is charged each time it is
                // seen.
                args.keywords.insert_or_assign(std::move(keyword), parseTernary());
            } else {
                budget_.append(args.positional, parseTernary());
            }
            // A comma must be followed by another argument, so "f(a,)" fails when parseTernary
            // meets ")".
            if (!check(Kind::comma)) {
                return args;
            }
            advance();
        }
    }

    Expression parsePrimary() {
        const Token& token = current();
        switch (token.kind()) {
            case Kind::string:
                advance();
                return made(Expression::string(budget_.copy(token.value())));
            case Kind::number:
                advance();
                // A point in the token decides the type: "3" is an integer, "3.0" a double.
                if (token.value().find('.') != std::string_view::npos) {
                    return made(Expression::number(parseNumberLiteral(token.value())));
                }
                return made(Expression::integer(parseIntegerLiteral(token.value())));
            case Kind::boolean:
                advance();
                // Only "true" and "True" give true; any other boolean spelling gives false.
                return made(
                    Expression::boolean(token.value() == "true" || token.value() == "True"));
            case Kind::null:
                advance();
                return made(Expression::null());
            case Kind::identifier:
            case Kind::and_:
            case Kind::or_:
            case Kind::not_:
            case Kind::in:
            case Kind::is:
            case Kind::if_:
            case Kind::else_:
            case Kind::for_:
            case Kind::set:
            case Kind::break_:
            case Kind::continue_:
                advance();
                return made(Expression::identifier(budget_.copy(token.value())));
            // "*args" recurses into parsePrimary, so splats may stack, each under a guard.
            case Kind::multiply: {
                advance();
                NestingGuard guard(*this);
                return made(Expression::unary(UnaryOp::splat, parsePrimary()));
            }
            case Kind::openParen:
                advance();
                return parseGroupOrTuple();
            case Kind::openBracket:
                advance();
                return parseArrayLiteral();
            case Kind::openBrace:
                advance();
                return parseObjectLiteral();
            default:
                fail(
                    fmt::format("Unexpected token for primary expression: {}", name(token.kind())));
        }
    }

    Expression parseGroupOrTuple() {
        // "()" is the empty tuple.
        if (check(Kind::closeParen)) {
            advance();
            return made(Expression::tuple({}));
        }
        Expression first = parseTernary();
        // Without a comma the parentheses only group, and no tuple node is made.
        if (!check(Kind::comma)) {
            consume(Kind::closeParen, "Expected ')' after expression.");
            return first;
        }
        std::vector<Expression> items;
        budget_.append(items, std::move(first));
        while (true) {
            // Trailing commas are accepted: "(a,)" is a one-item tuple and "(a, b,)" has two
            // items.
            advance();  // the comma
            if (check(Kind::closeParen)) {
                break;
            }
            budget_.append(items, parseTernary());
            if (!check(Kind::comma)) {
                break;
            }
        }
        consume(Kind::closeParen, "Expected ')' after tuple.");
        return made(Expression::tuple(budget_.share(std::move(items))));
    }

    Expression parseArrayLiteral() {
        std::vector<Expression> items;
        // "[]" is empty and "[a, b,]" accepts the trailing comma; "[,]" fails because parseTernary
        // meets the comma.
        if (!check(Kind::closeBracket)) {
            budget_.append(items, parseTernary());
            while (check(Kind::comma)) {
                advance();
                if (check(Kind::closeBracket)) {
                    break;
                }
                budget_.append(items, parseTernary());
            }
        }
        consume(Kind::closeBracket, "Expected ']' after array literal.");
        return made(Expression::array(budget_.share(std::move(items))));
    }

    Expression parseObjectLiteral() {
        ObjectEntries entries;
        // "{}" is empty; a trailing comma before "}" is accepted.
        if (!check(Kind::closeBrace)) {
            while (true) {
                ObjectKey key = parseObjectKey();
                consume(Kind::colon, "Expected ':' after object key.");
                // A repeated key keeps its first place and takes the later value.
                budget_.takeOrderedEntry<ObjectKey, Expression>(entries.size());
                entries.updateValue(std::move(key), parseTernary());
                if (!check(Kind::comma)) {
                    break;
                }
                advance();
                if (check(Kind::closeBrace)) {
                    break;
                }
            }
        }
        consume(Kind::closeBrace, "Expected '}' after object literal.");
        return made(Expression::object(std::move(entries)));
    }

    // A bare name is a text key, not a variable.
    ObjectKey parseObjectKey() {
        const Token& token = current();
        switch (token.kind()) {
            case Kind::string:
            case Kind::identifier:
                advance();
                // A quoted key and a bare name give the same text key: {a: 1} and {"a": 1} match.
                return ObjectKey(budget_.copy(token.value()));
            case Kind::number:
                // A point means a float, which is not a valid key; the cursor stays on the number
                // for the message.
                if (token.value().find('.') != std::string_view::npos) {
                    fail(fmt::format("Expected integer for numeric object key. Got {} instead.",
                                     describe(token)));
                }
                advance();
                return ObjectKey(parseIntegerLiteral(token.value()));
            default:
                fail(fmt::format(
                    "Expected string literal, identifier, or integer for object key. Got {} "
                    "instead.",
                    describe(token)));
        }
    }

    TokenStream& tokens_;
    CompileBudget& budget_;
    // Four slots hold the current token, the one peeked after it and the tokens just passed; eof
    // fills them before the first read.
    std::array<Token, 4> window_ = {endOfInput(), endOfInput(), endOfInput(), endOfInput()};
    // Tokens taken from the stream, and the index of the current one among them.
    std::size_t read_ = 0;
    std::size_t current_ = 0;
    // The number of live NestingGuards, checked against maximumNestingDepth.
    std::size_t nesting_ = 0;
    // Levels of the tree open at the current token: real nesting, and the links of the elif
    // chains it lies in.
    std::size_t statementDepth_ = 0;
};

}  // namespace

NodeList parseTokens(TokenStream& tokens, CompileBudget& budget) {
    try {
        // The parser and its counters live only for this call.
        return TokenParser(tokens, budget).parseTemplate();
    } catch (const TemplateError& error) {
        // Tokens are produced as the parser reads them, so a parser error may be found before a
        // lexer error later in the source. Draining runs the lexer on; if it throws, that error
        // replaces this one. When the budget is exhausted, the drain is skipped.
        if (error.errorCase() == TemplateError::Case::parser && !budget.exhausted()) {
            // The tokens are made as the parser reads them: the rest are made now, so that the
            // lexer's error, wherever it lies in the source, comes first, as it does when every
            // token is made before parsing starts. A source too large to compile is refused at
            // once.
            while (tokens.next().kind() != Kind::eof) {
            }
        }
        // Rethrown unchanged when the drain reaches eof without an error, or when no drain was
        // made.
        throw;
    }
}

// The list stays alive for the whole call, as ListedTokens requires.
NodeList Parser::parse(const std::vector<Token>& tokens) {
    ListedTokens listed(tokens);
    // A list that is already built gets CompileBudget::unbounded(), and a parse error needs no
    // drain, because ListedTokens never produces a lexer error.
    CompileBudget budget = CompileBudget::unbounded();
    return parseTokens(listed, budget);
}

}  // namespace templates
