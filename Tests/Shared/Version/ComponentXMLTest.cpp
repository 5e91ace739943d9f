/*
 * Checks the reading of component descriptions, first from text in memory and then from files in
 * bundles and archives. ParseComponentXML appends a component for each finished element, and
 * DecodeVersion of a locator feeds it the file found at the located path. Components are reduced
 * to rows of plain strings so that whole results can be compared at once. The file tests also
 * cover size limits, letter case and the '#' that divides an archive path from the path inside it.
 */
#include "Version/ComponentXML.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Version/ComponentLocator.h"
#include "VersionTestSupport.h"

namespace Corvalde::Version {
namespace {

using Testing::Fixture;
using Testing::WriteFile;

struct Row {
    std::string product;
    std::string name;
    std::string version;
    bool operator==(const Row&) const = default;
};

std::vector<Row> Rows(const std::vector<Component>& components)
{
    std::vector<Row> rows;
    for (const Component& c : components) rows.push_back({c.product.ToString(), c.name.ToString(), c.version});
    return rows;
}

// Returns the rows even when parsing fails, because components finished before the error are kept.
// Callers that care about success pass a flag.
std::vector<Row> Parsed(const std::string& text, bool* ok = nullptr)
{
    std::vector<Component> out;
    const bool parsed = ParseComponentXML(out, "/place", text);
    if (ok != nullptr) *ok = parsed;
    return Rows(out);
}

TEST(VersionComponentXMLParse, ComponentsInDocumentOrder)
{
    bool ok = false;
    // A component is recognised at any depth: the first is inside a wrapper, the second directly
    // in the list.
    const std::vector<Row> rows = Parsed(
        "<list attr='1'><wrap><component><product>VT2</product><name>1Plr</name><version>16755</version>"
        "</component></wrap><component><product>Nexlink</product><version>3</version></component></list>",
        &ok);
    EXPECT_TRUE(ok);
    // "VT2" reads as "VN"; a missing name is four zero bytes; codes keep four characters.
    EXPECT_EQ(rows, (std::vector<Row>{{"VN", "1Plr", "16755"}, {"Nexl", "", "3"}}));

    std::vector<Component> out;
    ASSERT_TRUE(ParseComponentXML(out, "/place", "<component><name>Mac</name></component>"));
    EXPECT_EQ(out[0].path, "/place");
    EXPECT_EQ(out[0].name.Number(), ComponentCode("Mac").Number());
    // A missing product has the number 0, as a code made from empty text does.
    EXPECT_EQ(out[0].product.Number(), 0);
}

// A parser may deliver one text in several pieces, for instance "16" and "755" around a comment,
// so the pieces have to be joined before use. The references spell the same letters: &#x56; is V,
// &#80; is P and &#53; is 5. Line breaks and blanks around a value are dropped.
TEST(VersionComponentXMLParse, TextInPiecesReadsAsCompactText)
{
    const std::string compact =
        "<component><product>VN</product><name>1Plr</name><version>16755</version></component>";
    const std::string pretty =
        "<?xml version=\"1.0\"?>\n<component>\n  <product>\n    VN\n  </product>\n"
        "  <name>1Plr</name>\n  <version>\n  16755\n</version>\n</component>\n";
    const std::string references =
        "<component><product>&#x56;N</product><name>1&#80;lr</name><version>167&#53;5</version></component>";
    const std::string cdata =
        "<component><product><![CDATA[VN]]></product><name>1Plr</name><version>16<!-- x -->755</version></component>";
    const std::vector<Row> expected{{"VN", "1Plr", "16755"}};
    for (const std::string& text : {compact, pretty, references, cdata}) EXPECT_EQ(Parsed(text), expected) << text;
}

TEST(VersionComponentXMLParse, MalformedTextFailsEvenAfterComponents)
{
    const char* bad[] = {
        "",
        "<component><product>VN</name></component>",
        "<component><product>VN</product></component><component>",
        "<a>&undefined;</a>",
    };
    for (const char* text : bad) {
        bool ok = true;
        Parsed(text, &ok);
        EXPECT_FALSE(ok) << text;
    }
    std::vector<Component> out;
    EXPECT_FALSE(ParseComponentXML(out, "/p", "<c><component><product>VN</product></component><oops></c>"));
    // The component closed before the unclosed element remains in the output although the call
    // fails, so a caller must check the result and not the size.
    EXPECT_EQ(out.size(), 1u);
    EXPECT_FALSE(ParseComponentXML(out, "/p", std::string(kMaximumComponentXMLSize + 1, ' ')));
}

class VersionComponentXMLFiles : public Testing::VersionTest {};

// One general entity and one parameter entity point at a real file whose text must not show up in
// any field.
TEST_F(VersionComponentXMLFiles, ExternalEntitiesAreNeverRead)
{
    const auto secret = Temp("secret.txt");
    WriteFile(secret, "LEAK");
    const std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE c [<!ENTITY x SYSTEM \"file://" + secret.string() +
                             "\"> <!ENTITY % p SYSTEM \"file://" + secret.string() +
                             "\"> %p;]>\n<c><component><product>VN</product><name>&x;</name>"
                             "<version>1&x;</version></component></c>";
    bool ok = false;
    const std::vector<Row> rows = Parsed(text, &ok);
    ASSERT_EQ(rows.size(), 1u);
    // The references add nothing: the name stays empty and the version keeps only its literal 1.
    // Whether the parse as a whole succeeds is left open here.
    EXPECT_EQ(rows[0], (Row{"VN", "", "1"}));
}

// A bundle (kinds 4 and 8) with its description file.
class FixedBundle : public ComponentLocator {
public:
    // The path goes out unchanged, so for the archive kind it may carry a '#' with an inner part.
    FixedBundle(const std::string& path, int32_t kind) : ComponentLocator(kind, 0), path_(path) {}
    bool Locate(std::string& out) const override
    {
        out = path_;
        return true;
    }

private:
    std::string path_;
};

TEST_F(VersionComponentXMLFiles, BundleDescriptionsUpToTheirLimit)
{
    const auto bundle = Temp("Nexlink.bundle");
    const auto file = bundle / "Contents" / "Resources" / "CorvaldeComponent.xml";
    WriteFile(file, "<component><product>Nxlk</product><name>Mac</name><version>1.2.3.4</version></component>");
    std::vector<Component> out;
    for (int32_t kind : {kDecodeBundleXML, kDecodeBundleXML8}) {
        ASSERT_TRUE(FixedBundle(bundle.string(), kind).DecodeVersion(out)) << kind;
        // The vector is reused for both kinds and still holds one row, so DecodeVersion replaces
        // earlier content instead of adding to it.
        EXPECT_EQ(Rows(out), (std::vector<Row>{{"Nxlk", "Mac", "1.2.3.4"}}));
        EXPECT_EQ(out[0].path, bundle.string());
    }
    // The file layer finds the path in another letter case.
    EXPECT_TRUE(FixedBundle(Temp("NEXLINK.bundle").string(), kDecodeBundleXML).DecodeVersion(out));

    // 5 MiB (sparse) is no description; a folder in its place neither.
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // Extending the emptied file this way gives 5,242,880 zero bytes without writing them.
    ASSERT_EQ(::ftruncate(fd, 5 << 20), 0);
    ::close(fd);
    EXPECT_FALSE(FixedBundle(bundle.string(), kDecodeBundleXML).DecodeVersion(out));
    // The file has to go first, since a folder cannot be created under a name already taken by a
    // file.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    EXPECT_FALSE(FixedBundle(bundle.string(), kDecodeBundleXML).DecodeVersion(out));
}

TEST_F(VersionComponentXMLFiles, ArchivedDescriptions)
{
    const std::string tree = Fixture("tree");
    std::vector<Component> out;
    // An empty inner part names the file at the archive's root.
    ASSERT_TRUE(FixedBundle(tree + "/Mods/Core.VT2Mod/enUS.VT2Data#", kDecodeArchiveXML).DecodeVersion(out));
    EXPECT_EQ(Rows(out), (std::vector<Row>{{"VN", "enUS", "2"}}));
    // Without any '#' the inner part is empty as well, so this form also reads the description at
    // the root.
    ASSERT_TRUE(FixedBundle(tree + "/Mods/Core.VT2Mod/Base.VT2Data", kDecodeArchiveXML).DecodeVersion(out));
    EXPECT_EQ(Rows(out), (std::vector<Row>{{"VN", "base", "1"}}));
    // Either separator, any letter case, inside; the pretty-printed text reads whole.
    for (const char* inner : {"#Campaigns/Fathom.VT2Campaign/Base.VT2Data", "#campaigns\\FATHOM.VT2Campaign\\Base.VT2Data"}) {
        const std::string located = tree + "/Versions/Base16755/patch.VT2Archive" + inner;
        ASSERT_TRUE(FixedBundle(located, kDecodeArchiveXML).DecodeVersion(out)) << inner;
        EXPECT_EQ(Rows(out), (std::vector<Row>{{"VN", "1Plr", "16755"}}));
        // The component keeps the path as it was located, with the inner part and its spelling,
        // not a normalised form.
        EXPECT_EQ(out[0].path, located);
    }
    // The archive exists here but holds no such inner folder; in the next check the archive itself
    // is missing.
    EXPECT_FALSE(FixedBundle(tree + "/Versions/Base16755/patch.VT2Archive#Nothing", kDecodeArchiveXML).DecodeVersion(out));
    EXPECT_FALSE(FixedBundle(tree + "/Versions/Base99999/patch.VT2Archive#", kDecodeArchiveXML).DecodeVersion(out));
    for (const char* bad : {"empty.qpk", "unbalanced.qpk", "large.qpk"})
        EXPECT_FALSE(FixedBundle(Fixture("bad/") + bad + "#", kDecodeArchiveXML).DecodeVersion(out)) << bad;
}

}  // namespace
}  // namespace Corvalde::Version
