/*
 * Checks printf-style formats against typed arguments and renders them into a fixed buffer. Walk
 * drives both jobs: it parses one conversion at a time and hands it, with its argument index, to a
 * visitor that compares types in Check and prints in Render. Format sets the order: check the
 * caller's text, expand it, check the expansion, and use the unexpanded text if that second check
 * fails. Because both passes share one parser, Render reads the same arguments that Check
 * compared.
 */
#include "Engine/MessageFormat.h"

#include <cstdio>
#include <cstring>

#include "Corvalde/Sys/Debug.h"
#include "Engine/GlobalSymbolTables.h"

namespace Corvalde::Installer::MessageFormat {

namespace {

enum class Length : uint8_t { None, Char, Short, Long, LongLong, Size, Max };

// One conversion of a format, "%...c" from begin up to end.
struct Conversion {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool percent = false;   // "%%"
    uint32_t position = 0;  // 1-based for "%N$", 0 for a sequential one
    char conversion = 0;
    Length length = Length::None;
    // The specifier without its "N$" part, as snprintf takes it.
    char specifier[32] = {};
};

bool IsFlag(char c)
{
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

bool IsIntegerConversion(char c)
{
    return c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o';
}

bool IsFloatingConversion(char c)
{
    switch (c) {
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': return true;
    default: return false;
    }
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads digits at p; values above the field limit come back as limit + 1.
uint32_t ReadNumber(const char* format, std::size_t& p)
{
    uint32_t value = 0;
    while (IsDigit(format[p])) {
        // Growth stops once the value passes the limit, so a long run of digits cannot overflow.
        // "99999" stops at 9999 and returns 4096, with p behind all five digits.
        if (value <= kMaxField) value = value * 10 + static_cast<uint32_t>(format[p] - '0');
        ++p;
    }
    return value > kMaxField ? kMaxField + 1 : value;
}

// Parses the conversion that starts with the '%' at begin. False for
// anything this formatter does not render: %n, '*', a field above the limit,
// an unknown flag, length or conversion, or a format that ends inside it.
bool ParseConversion(const char* format, std::size_t begin, Conversion& out)
{
    out = Conversion{};
    out.begin = begin;
    std::size_t p = begin + 1;
    if (format[p] == '%') {
        out.percent = true;
        out.end = p + 1;
        return true;
    }

    // Look ahead with a separate index, because digits are a position only if '$' follows. In
    // "%2$5d" the position is 2 and parsing goes on at "5d"; in "%25d" p stays put and 25 is read
    // again as a width. A leading 0 is left for the flags.
    std::size_t digits = p;
    if (IsDigit(format[digits]) && format[digits] != '0') {
        const uint32_t number = ReadNumber(format, digits);
        if (format[digits] == '$') {
            if (number > kMaxField) return false;
            out.position = number;
            p = digits + 1;
        }
    }

    std::size_t s = 0;
    out.specifier[s++] = '%';
    const std::size_t conversionStart = p;
    while (IsFlag(format[p])) ++p;
    if (p - conversionStart > 5) return false;  // repeated flags mean nothing more
    if (format[p] == '*') return false;
    // Without digits ReadNumber returns 0, so a missing width passes here, and so does a bare "."
    // below.
    if (ReadNumber(format, p) > kMaxField) return false;
    if (format[p] == '.') {
        ++p;
        if (format[p] == '*') return false;
        if (ReadNumber(format, p) > kMaxField) return false;
    }
    // Flags, width and precision: at most 5 + 4 + 1 + 4 digits, leading
    // zeros aside; keep the specifier short enough for its buffer.
    if (p - conversionStart > 20) return false;
    // At most 25 of the 32 bytes are used: the '%', these 20, two for the length, the conversion
    // letter and the NUL.
    std::memcpy(out.specifier + s, format + conversionStart, p - conversionStart);
    s += p - conversionStart;

    const char* lengthStart = format + p;
    // The doubled letters must be tried first; otherwise "hh" would match as 'h' and its second
    // letter would be taken for the conversion.
    if (format[p] == 'h' && format[p + 1] == 'h') {
        out.length = Length::Char;
        p += 2;
    } else if (format[p] == 'h') {
        out.length = Length::Short;
        ++p;
    } else if (format[p] == 'l' && format[p + 1] == 'l') {
        out.length = Length::LongLong;
        p += 2;
    } else if (format[p] == 'l') {
        out.length = Length::Long;
        ++p;
    } else if (format[p] == 'z') {
        out.length = Length::Size;
        ++p;
    } else if (format[p] == 'j') {
        out.length = Length::Max;
        ++p;
    }
    std::memcpy(out.specifier + s, lengthStart, static_cast<std::size_t>(format + p - lengthStart));
    s += static_cast<std::size_t>(format + p - lengthStart);

    const char c = format[p];
    const bool integer = IsIntegerConversion(c);
    const bool floating = IsFloatingConversion(c);
    // A format that ends early has NUL here, which matches no conversion and is refused.
    if (!integer && !floating && c != 'c' && c != 's' && c != 'p') return false;
    // Lengths belong to integers. The exception is "%lf" and its kind, where the 'l' changes
    // nothing; "%ls" and "%lc" would read wide characters and are refused.
    if (!integer && out.length != Length::None && !(floating && out.length == Length::Long)) return false;
    out.conversion = c;
    out.specifier[s++] = c;
    out.specifier[s] = '\0';
    out.end = p + 1;
    return true;
}

// Argument size that a length asks for; l, ll, z and j all count as 8 bytes. MakeArgument records
// a type's own size without promotion, so a short fits %hd but not %d.
uint8_t IntegerSize(Length length)
{
    switch (length) {
    case Length::Char: return 1;
    case Length::Short: return 2;
    case Length::None: return 4;
    default: return 8;
    }
}

// Classes are never converted into each other: a char* does not fit %p, and an int does not fit
// %c.
bool Fits(const Conversion& conversion, const Argument& argument)
{
    switch (conversion.conversion) {
    case 'c': return argument.kind == ArgumentClass::Character;
    case 's': return argument.kind == ArgumentClass::Text;
    case 'p': return argument.kind == ArgumentClass::Pointer;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
        // Either signedness: the width is what a wrong read gets wrong.
        return argument.kind == ArgumentClass::Integer && argument.size == IntegerSize(conversion.length);
    default: return argument.kind == ArgumentClass::Floating;
    }
}

// Calls visit(conversion, argument index) for every conversion in order;
// false when the format is refused.
template <class Visit>
bool Walk(const char* format, std::size_t count, Visit&& visit)
{
    if (format == nullptr) return false;
    std::size_t next = 0;
    bool sequential = false;
    bool positional = false;
    for (const char* at = std::strchr(format, '%'); at != nullptr;) {
        Conversion conversion;
        if (!ParseConversion(format, static_cast<std::size_t>(at - format), conversion)) return false;
        // Resume behind the whole conversion, so that the second '%' of "%%" does not start a new
        // one.
        at = std::strchr(format + conversion.end, '%');
        // Stays 0 for "%%", where there may be no argument at all, so a visitor must test percent
        // before it uses the index.
        std::size_t index = 0;
        if (!conversion.percent) {
            if (conversion.position != 0) {
                positional = true;
                index = conversion.position - 1;
            } else {
                sequential = true;
                index = next++;
            }
            // "%%" sets neither flag and may appear beside both forms.
            if (sequential && positional) return false;
            // Keeps visitors inside the argument array: "%3$d" with two arguments gives index 2
            // and is refused.
            if (index >= count) return false;
        }
        if (!visit(conversion, index)) return false;
    }
    return true;
}

// Collects text up to kMaxOutput bytes. After the first cut, later pieces are dropped, so the
// result is always a prefix of the full text. length_ never exceeds kMaxOutput, which leaves one
// byte for the NUL that snprintf writes.
class Output {
public:
    void Append(const char* text, std::size_t length)
    {
        if (cut_) return;
        // Compared by subtraction, since length_ + length could wrap around for a huge length.
        if (length > kMaxOutput - length_) {
            length = kMaxOutput - length_;
            cut_ = true;
        }
        std::memcpy(buffer_ + length_, text, length);
        length_ += length;
    }
    template <class T>
    void Print(const char* specifier, T value)
    {
        if (cut_) return;
        const std::size_t room = sizeof buffer_ - length_;
        const int written = std::snprintf(buffer_ + length_, room, specifier, value);
        // On an error length_ stays as it was, so nothing that snprintf may have left in the
        // buffer becomes part of the result.
        if (written < 0) return;
        // snprintf returns the length it needed, without the NUL. At length_ 4090 the room is 6:
        // five characters fit exactly, while six lose the last one and count as cut.
        if (static_cast<std::size_t>(written) >= room) {
            length_ = kMaxOutput;
            cut_ = true;
        } else {
            length_ += static_cast<std::size_t>(written);
        }
    }
    STL::String Finish()
    {
        if (cut_) CutAtCharacter();
        return STL::String(buffer_, length_);
    }

private:
    // Drops a multi-byte sequence that the limit cut short.
    void CutAtCharacter()
    {
        // Steps back over continuation bytes to the lead byte and compares the length it announces
        // with the bytes present. A tail of E2 82 is found at back 2 but needs 3, so both bytes
        // go; a complete E2 82 AC stays.
        for (std::size_t back = 1; back <= 4 && back <= length_; ++back) {
            const auto byte = static_cast<uint8_t>(buffer_[length_ - back]);
            if ((byte & 0xC0) == 0x80) continue;  // continuation byte
            std::size_t need = 1;
            if ((byte & 0xE0) == 0xC0) need = 2;
            else if ((byte & 0xF0) == 0xE0) need = 3;
            else if ((byte & 0xF8) == 0xF0) need = 4;
            if (need > back) length_ -= back;
            return;
        }
    }

    char buffer_[kMaxOutput + 1];
    std::size_t length_ = 0;
    bool cut_ = false;
};

// Casts the stored value to exactly the type the specifier reads, as a mismatch in a variadic call
// is undefined. An unsigned 64-bit value above the signed maximum is stored as a negative integer,
// and the unsigned cast restores it.
void PrintInteger(Output& out, const Conversion& conversion, const Argument& argument)
{
    const bool isSigned = conversion.conversion == 'd' || conversion.conversion == 'i';
    const int64_t v = argument.integer;
    const char* pattern = conversion.specifier;
    switch (conversion.length) {
    // Types narrower than int are promoted in a variadic call anyway; snprintf narrows them again,
    // so -1 under %hhx prints ff.
    case Length::Char:
    case Length::Short:
    case Length::None:
        if (isSigned) out.Print(pattern, static_cast<int>(v));
        else out.Print(pattern, static_cast<unsigned>(v));
        break;
    case Length::Long:
        if (isSigned) out.Print(pattern, static_cast<long>(v));
        else out.Print(pattern, static_cast<unsigned long>(v));
        break;
    case Length::LongLong:
        if (isSigned) out.Print(pattern, static_cast<long long>(v));
        else out.Print(pattern, static_cast<unsigned long long>(v));
        break;
    case Length::Size:
        if (isSigned) out.Print(pattern, static_cast<std::make_signed_t<std::size_t>>(v));
        else out.Print(pattern, static_cast<std::size_t>(v));
        break;
    case Length::Max:
        if (isSigned) out.Print(pattern, static_cast<intmax_t>(v));
        else out.Print(pattern, static_cast<uintmax_t>(v));
        break;
    }
}

// Copies the format without interpreting any '%'. Null gives an empty string, and the output limit
// still applies.
STL::String Literal(const char* format)
{
    Output out;
    if (format != nullptr) out.Append(format, std::strlen(format));
    return out.Finish();
}

STL::String Format(const char* format, const Argument* arguments, std::size_t count, bool expand,
                   bool assertOnMismatch)
{
    if (!Check(format, arguments, count)) {
        if (assertOnMismatch) {
            CORVALDE_ASSERT_MSG(false, "message format does not fit its arguments");
        }
        return Literal(format);
    }
    if (expand) {
        // The expansion must live in a local, because Render reads its text through c_str() until
        // it returns.
        const STL::String expanded = Global::InstallerLocalization().Expand(format);
        if (Check(expanded.c_str(), arguments, count)) return Render(expanded.c_str(), arguments, count);
    }
    return Render(format, arguments, count);
}

}  // namespace

bool Check(const char* format, const Argument* arguments, std::size_t count)
{
    return Walk(format, count, [arguments](const Conversion& conversion, std::size_t index) {
        return conversion.percent || Fits(conversion, arguments[index]);
    });
}

STL::String Render(const char* format, const Argument* arguments, std::size_t count)
{
    Output out;
    // Start of the literal text not yet copied. For "a%db" the visitor copies "a" and moves this
    // to 3; the final Append adds "b".
    std::size_t literal = 0;
    const bool ok = Walk(format, count, [&](const Conversion& conversion, std::size_t index) {
        out.Append(format + literal, conversion.begin - literal);
        literal = conversion.end;
        if (conversion.percent) {
            out.Append("%", 1);
            return true;
        }
        const Argument& argument = arguments[index];
        // Branches on the argument's kind, not on the conversion letter; the two agree only
        // because Check has compared them, so callers must check first.
        switch (argument.kind) {
        case ArgumentClass::Integer: PrintInteger(out, conversion, argument); break;
        case ArgumentClass::Floating: out.Print(conversion.specifier, argument.floating); break;
        case ArgumentClass::Text: {
            const char* text = argument.text != nullptr ? argument.text : "(null)";
            // A plain %s is a bounded copy; the C library adds nothing to it.
            if (conversion.specifier[1] == 's') out.Append(text, std::strlen(text));
            else out.Print(conversion.specifier, text);
            break;
        }
        case ArgumentClass::Character: out.Print(conversion.specifier, static_cast<int>(argument.character)); break;
        case ArgumentClass::Pointer: out.Print(conversion.specifier, argument.pointer); break;
        }
        return true;
    });
    // Walk may refuse after some pieces are already in out, so the partial text is discarded and
    // the whole format shown instead.
    if (!ok) return Literal(format);
    out.Append(format + literal, std::strlen(format + literal));
    return out.Finish();
}

STL::String FormatLocalized(const char* format, const Argument* arguments, std::size_t count, bool assertOnMismatch)
{
    return Format(format, arguments, count, true, assertOnMismatch);
}

STL::String FormatUI(const char* format, const Argument* arguments, std::size_t count, bool assertOnMismatch)
{
    return Format(format, arguments, count, false, assertOnMismatch);
}

}  // namespace Corvalde::Installer::MessageFormat
