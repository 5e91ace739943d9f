/*
 * Walks over bytes in memory with one position that the read methods move forward. Attach keeps
 * only the pointer, so the text must outlive the reading, while returned strings are copies.
 */
#include "Engine/LineReader.h"

namespace Corvalde::Installer {

namespace {

// Line ends are not blanks, so SkipBlanks stops at the end of the line.
bool IsBlank(uint8_t byte)
{
    return byte == ' ' || byte == '\t' || byte == '\0';
}

// isspace in the C locale, without asking the process locale.
bool IsWhiteSpace(uint8_t byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

}  // namespace

InstallerResult MakeSuccessResult()
{
    return InstallerResult{};
}

InstallerResult LineReader::Attach(const void* text, uint32_t length)
{
    data = static_cast<const uint8_t*>(text);
    size = length;
    position = 0;
    return MakeSuccessResult();
}

void LineReader::SkipBlanks()
{
    while (position < size && IsBlank(data[position])) ++position;
}

STL::String LineReader::ReadLine()
{
    if (position >= size) return {};
    uint32_t end = position;
    while (end < size && data[end] != '\r' && data[end] != '\n') ++end;
    STL::String line;
    if (end > position) line.assign(reinterpret_cast<const char*>(data + position), end - position);
    position = end;
    // In "a\r\nb" the line ends at 1 and reading goes on at 3; a lone CR or LF moves it by one.
    if (size - position >= 2 && data[position] == '\r' && data[position + 1] == '\n') {
        position += 2;
    } else if (position < size) {
        ++position;
    }
    return line;
}

// At a line end the token is empty and the position stays put, so a token loop needs ReadLine to
// get further.
STL::String LineReader::ReadToken()
{
    uint32_t end = position;
    while (end < size && data[end] != '\0' && !IsWhiteSpace(data[end])) ++end;
    STL::String token;
    if (end > position) token.assign(reinterpret_cast<const char*>(data + position), end - position);
    position = end;
    SkipBlanks();
    return token;
}

void LineReader::FreeBuffer()
{
    ownedBuffer.Allocate(0);
}

}  // namespace Corvalde::Installer
