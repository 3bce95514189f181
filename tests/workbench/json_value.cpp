#include "tests/workbench/json_value.h"

#include <cstdlib>
#include <stdexcept>

namespace qv::test {

namespace {

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    JsonValue document()
    {
        JsonValue v = value(0);
        space();
        if (pos_ != text_.size())
            fail("text after the value");
        return v;
    }

  private:
    [[noreturn]] void fail(const std::string &why) const
    {
        throw std::runtime_error(why + " at offset " + std::to_string(pos_));
    }
    void space()
    {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    void expect(char c)
    {
        if (peek() != c)
            fail(std::string("'") + c + "' expected");
        ++pos_;
    }
    void literal(std::string_view word)
    {
        if (text_.substr(pos_, word.size()) != word)
            fail("unknown literal");
        pos_ += word.size();
    }

    JsonValue value(int depth)
    {
        if (depth > 64)
            fail("nested too deep");
        space();
        JsonValue v;
        switch (peek()) {
        case '{':
            v.type = JsonValue::Type::Object;
            ++pos_;
            space();
            if (peek() == '}') {
                ++pos_;
                return v;
            }
            for (;;) {
                space();
                const std::string key = string();
                space();
                expect(':');
                if (!v.members.emplace(key, value(depth + 1)).second)
                    fail("member '" + key + "' twice");
                space();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect('}');
                return v;
            }
        case '[':
            v.type = JsonValue::Type::Array;
            ++pos_;
            space();
            if (peek() == ']') {
                ++pos_;
                return v;
            }
            for (;;) {
                v.items.push_back(value(depth + 1));
                space();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect(']');
                return v;
            }
        case '"':
            v.type = JsonValue::Type::String;
            v.text = string();
            return v;
        case 't':
            literal("true");
            v.type = JsonValue::Type::Bool;
            v.boolean = true;
            return v;
        case 'f':
            literal("false");
            v.type = JsonValue::Type::Bool;
            return v;
        case 'n':
            literal("null");
            return v;
        default:
            v.type = JsonValue::Type::Number;
            v.number = number();
            return v;
        }
    }

    double number()
    {
        const size_t start = pos_;
        auto digits = [&] {
            const size_t from = pos_;
            while (peek() >= '0' && peek() <= '9')
                ++pos_;
            if (pos_ == from)
                fail("digit expected");
        };
        if (peek() == '-')
            ++pos_;
        if (peek() == '0')
            ++pos_;
        else
            digits();
        if (peek() == '.') {
            ++pos_;
            digits();
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-')
                ++pos_;
            digits();
        }
        return std::strtod(std::string(text_.substr(start, pos_ - start)).c_str(), nullptr);
    }

    unsigned hex4()
    {
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = peek();
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("hex digit expected");
            ++pos_;
        }
        return code;
    }

    static void utf8(std::string &out, unsigned code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
        }
    }

    std::string string()
    {
        expect('"');
        std::string out;
        for (;;) {
            if (pos_ >= text_.size())
                fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"')
                return out;
            if (c < 0x20)
                fail("control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            const char e = peek();
            ++pos_;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned code = hex4();
                if (code >= 0xd800 && code < 0xdc00) {
                    expect('\\');
                    expect('u');
                    const unsigned low = hex4();
                    if (low < 0xdc00 || low >= 0xe000)
                        fail("lone surrogate");
                    code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                } else if (code >= 0xdc00 && code < 0xe000) {
                    fail("lone surrogate");
                }
                utf8(out, code);
                break;
            }
            default: fail("unknown escape");
            }
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
};

} // namespace

const JsonValue *JsonValue::get(const std::string &key) const
{
    auto it = members.find(key);
    return type == Type::Object && it != members.end() ? &it->second : nullptr;
}

std::optional<JsonValue> parse_json(std::string_view text, std::string *error)
{
    try {
        return Reader(text).document();
    } catch (const std::runtime_error &e) {
        if (error)
            *error = e.what();
        return std::nullopt;
    }
}

} // namespace qv::test
