/*
 * Checks when buffered text reaches the disk, which file it reaches, and that a written symbol
 * table can be parsed back unchanged. The tests read the file from outside while the writer is
 * still open, or after Close, to tell buffered text from flushed text. WriteLine adds \r\n, which
 * the expected sizes and contents include.
 */
#include "Engine/LineWriter.h"

#include <string>

#include <gtest/gtest.h>

#include "Engine/SymbolTable.h"
#include "Engine/SymbolTableParser.h"
#include "TempFolder.h"

namespace Corvalde::Installer {
namespace {

using Testing::TempFolder;

std::string S(const STL::String& text) { return std::string(text.data(), text.size()); }

TEST(EngineLineWriter, FlushesOnlyAboveTheThreshold)
{
    TempFolder folder;
    const std::string path = folder.File("out");
    LineWriter writer;
    ASSERT_EQ(writer.Create(path.c_str()).code, 0);
    // One byte short of the flush: 4095 bytes stay in the buffer and the file is still empty, then
    // one more byte makes 4096 and all of it is written at once.
    const std::string first(4095, 'a');
    ASSERT_EQ(writer.Write(first.c_str()).code, 0);
    EXPECT_EQ(TempFolder::Read(path).size(), 0u);
    ASSERT_EQ(writer.Write("b").code, 0);
    EXPECT_EQ(TempFolder::Read(path).size(), 4096u);
    EXPECT_EQ(writer.GetBufferedSize(), 0u);
    ASSERT_EQ(writer.WriteLine("line").code, 0);
    ASSERT_EQ(writer.Close().code, 0);
    EXPECT_EQ(TempFolder::Read(path), first + "b" + "line\r\n");
}

TEST(EngineLineWriter, OpenForAppendWritesAtTheEnd)
{
    TempFolder folder;
    const std::string path = folder.Write("log", "old\r\n");
    LineWriter writer;
    ASSERT_EQ(writer.OpenForAppend(path.c_str()).code, 0);
    writer.WriteLine("new");
    ASSERT_EQ(writer.Close().code, 0);
    EXPECT_EQ(TempFolder::Read(path), "old\r\nnew\r\n");
    // Appending does not create the file: a missing one gives code 3.
    EXPECT_EQ(writer.OpenForAppend(folder.File("missing").c_str()).code, 3);
}

TEST(EngineLineWriter, WithoutAFileWritesSucceedButCloseReportsTheLoss)
{
    LineWriter writer;
    EXPECT_EQ(writer.WriteLine("kept").code, 0);
    EXPECT_EQ(writer.Flush().code, 0);
    // "kept" plus \r\n makes 6 bytes. Flush reported success but had nowhere to write, so the text
    // is still held and only Close can report it.
    EXPECT_EQ(writer.GetBufferedSize(), 6u);
    const InstallerResult closed = writer.Close();
    EXPECT_EQ(closed.code, 3);
    EXPECT_NE(S(closed.message).find("(LineWriter::Close)"), std::string::npos);
    // Nothing buffered, nothing lost.
    LineWriter empty;
    EXPECT_EQ(empty.Close().code, 0);
}

TEST(EngineLineWriter, CreateOverAnOpenFileFlushesItsTextToThatFile)
{
    TempFolder folder;
    const std::string first = folder.File("first");
    const std::string second = folder.File("second");
    LineWriter writer;
    ASSERT_EQ(writer.Create(first.c_str()).code, 0);
    writer.WriteLine("for first");
    // There is no Close in between, so Create itself must write the buffered line to the first
    // file before switching.
    ASSERT_EQ(writer.Create(second.c_str()).code, 0);
    writer.WriteLine("for second");
    ASSERT_EQ(writer.Close().code, 0);
    EXPECT_EQ(TempFolder::Read(first), "for first\r\n");
    EXPECT_EQ(TempFolder::Read(second), "for second\r\n");
}

TEST(EngineLineWriter, WriteTableReadsBackThroughASymbolFile)
{
    TempFolder folder;
    const std::string path = folder.File("table.xml");
    SymbolTable table;
    const std::string longValue(10000, 'v');
    table.Define("plain", "value with  two blanks  ");
    // Markup characters in both key and value must survive the trip through the XML file.
    table.Define("amp&lt<gt>quote\"", "a&b<c>d\"e");
    table.Define("long", longValue.c_str());
    table.Define("k_exactly_fortynine_characters_long_key_aaaaaaaaa", "x");
    {
        LineWriter writer;
        ASSERT_EQ(writer.Create(path.c_str()).code, 0);
        writer.WriteLine("<uninstall>");
        ASSERT_EQ(table.WriteTable(writer).code, 0);
        writer.WriteLine("</uninstall>");
        // The parser opens the same path below, so everything buffered must be on disk by now.
        ASSERT_EQ(writer.Close().code, 0);
    }
    EXPECT_NE(TempFolder::Read(path).find("k_exactly_fortynine_characters_long_key_aaaaaaaaa x\r\n"), std::string::npos);
    SymbolTable back;
    SymbolTableParser parser(back, "uninstall", true);
    const InstallerResult loaded = parser.LoadXMLFromFile(path.c_str());
    ASSERT_EQ(loaded.code, 0) << S(loaded.message);
    // Equal sizes rule out extra entries in the table read back; the loop then proves that each
    // original entry is there with its value.
    EXPECT_EQ(back.GetLiveMap().size(), table.GetLiveMap().size());
    for (const auto& [key, value] : table.GetLiveMap()) {
        const auto found = back.GetLiveMap().find(key);
        ASSERT_NE(found, back.GetLiveMap().end()) << S(key);
        EXPECT_EQ(S(found->second), S(value)) << S(key);
    }
}

}  // namespace
}  // namespace Corvalde::Installer
