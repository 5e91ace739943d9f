// The URL escaper and the URL parser behind it.
#include <gtest/gtest.h>

#include "URL/UrlEscape.h"

namespace StreamingTest {
namespace {

namespace URL = Corvalde::URL;

// Pins which bytes EscapeURLText rewrites. Space, quotes, control bytes and bytes above 0x7F
// become %XX with uppercase digits, one escape per byte, so the two bytes of é give %C3%A9.
// Reserved characters such as ?, # and brackets pass through.
TEST(StreamingURLEscape, Table)
{
    struct Case {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"http://h/a b", "http://h/a%20b"},
        {"http://h/\xc3\xa9t\xc3\xa9", "http://h/%C3%A9t%C3%A9"},
        {"http://h/%41%2f", "http://h/%41%2f"},
        {"http://h/p?q=1#frag", "http://h/p?q=1#frag"},
        {"http://h/\"<>\\^`{|}", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"http://h/\t\x7f\x01", "http://h/%09%7F%01"},
        {"http://h/~-._!$&'()*+,;=:@[]", "http://h/~-._!$&'()*+,;=:@[]"},
        {"", ""},
    };
    // An escape already in the text stays as it is, lowercase digits included (%2f), which is why
    // a second pass changes nothing.
    for (const Case& c : cases) {
        EXPECT_EQ(URL::EscapeURLText(c.text), c.escaped) << c.text;
        // Escaping twice changes nothing more.
        EXPECT_EQ(URL::EscapeURLText(URL::EscapeURLText(c.text).c_str()), c.escaped) << c.text;
    }
    // Null counts as empty text.
    EXPECT_EQ(URL::EscapeURLText(nullptr), "");
}

TEST(StreamingURLEscape, WhatParses)
{
    struct Case {
        const char* text;
        bool made;
        bool isHttp;
    } cases[] = {
        {"http://127.0.0.1:8080/a b", true, true},
        {"HTTPS://example.org/", true, true},
        {"file:///etc/hostname", true, false},
        {"gopher://example.org/", true, false},
        {"http://[", false, false},
        {"no scheme at all", false, false},
        {"http://", false, false},
        {"file:]/", true, false},
    };
    for (const Case& c : cases) {
        Corvalde::STL::String url;
        bool isHttp = false;
        EXPECT_EQ(URL::MakeURL(c.text, url, isHttp), c.made) << c.text;
        // isHttp has a meaning only for a URL that was made, so refused texts leave it unchecked.
        if (c.made) {
            EXPECT_EQ(isHttp, c.isHttp) << c.text;
        }
    }
    Corvalde::STL::String url;
    bool isHttp = false;
    ASSERT_TRUE(URL::MakeURL("http://127.0.0.1/a b?x=\xc3\xa9#f", url, isHttp));
    EXPECT_EQ(url, "http://127.0.0.1/a%20b?x=%C3%A9#f");
    // What is made is what parsed: libcurl would write this one as
    // "file://]/", which it cannot read back.
    ASSERT_TRUE(URL::MakeURL("file:]/", url, isHttp));
    // url still held the previous result, so this also shows that MakeURL replaces the string
    // instead of appending to it.
    EXPECT_EQ(url, "file:]/");
}

}  // namespace
}  // namespace StreamingTest
