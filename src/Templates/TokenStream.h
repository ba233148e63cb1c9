#pragma once

#include <memory>
#include <string>

#include "templates/Node.h"
#include "templates/Token.h"

namespace templates {

class CompileBudget;

// A template's tokens in order, handed out one at a time: a compilation holds the few the parser
// is looking at rather than every token of the source.
class TokenStream {
public:
    virtual ~TokenStream() = default;
    // The next token; once the `eof` token has been given, `eof` tokens again.
    virtual Token next() = 0;
};

// The tokens of Lexer::tokenize(source), each made when it is asked for. The copies of the text
// that preprocessing makes and the lexer's index of it count against `budget`, which must outlive
// the stream.
std::unique_ptr<TokenStream> lexTokens(std::string source, CompileBudget& budget);

// Parser::parse over tokens as they come, each piece of the tree counted against `budget` as it
// is made. Errors are those of lexing the whole source, then of parsing it: a lexer's error
// comes before a parser's wherever the two lie, but for the memory limit's, which ends the
// compilation where it is crossed.
NodeList parseTokens(TokenStream& tokens, CompileBudget& budget);

}  // namespace templates
