// vtq_json: a small JSON reader and writer for the answers and requests of
// the platform libraries' HTTP services (and the stand-in service in tools/).
//
// parse() takes one whole JSON text (RFC 8259: objects, arrays, strings
// with every escape incl. \uXXXX surrogate pairs written out as UTF-8,
// numbers, true/false/null), nested at most max_depth levels; anything else
// after the value but blanks is refused. Object members keep their order; a
// repeated name keeps the first in get(). No exception leaves these calls.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vtq::json {

struct Value {
    enum Type { Null, Bool, Number, String, Array, Object };
    Type type = Null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<Value> a;
    // An object's members in their order (a struct of its own: a pair of a
    // type not yet complete is not allowed in every standard library).
    struct Member;
    std::vector<Member> o;

    // The member of an object by name; nullptr when absent or not an object.
    const Value *get(const std::string &name) const;
    // The member's text when it is a string, else def.
    std::string str(const std::string &name, const std::string &def = "") const;
};

struct Value::Member {
    std::string first;
    Value second;
    Member(std::string k, Value v) : first(std::move(k)), second(std::move(v)) {}
};

bool parse(const std::string &text, Value *out, int max_depth = 32);

// A JSON string literal (with its quotes) for any byte text; control bytes,
// quotes and backslashes are escaped, other bytes are copied.
std::string quote(const std::string &s);

}  // namespace vtq::json
