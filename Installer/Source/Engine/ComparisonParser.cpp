/*
 * Turns the condition attributes of nested if elements into a stack of skip levels. StartIf runs
 * the attributes through a shared name table whose handlers update accumulator_, then pushes the
 * verdict; EndIf pops it. An else sits inside its if and flips that level at its start and again
 * at its end. skippedLevels_ is kept equal to the sum of levels_, so the two must change together.
 */
#include "Engine/ComparisonParser.h"

#include "Engine/AttributeParser.h"
#include "Engine/Conditions.h"
#include "Engine/GlobalSymbolTables.h"

namespace Corvalde::Installer {

namespace {

bool Holds(const char* value)
{
    // Symbols in the value are expanded first, so a script can compute the name it tests.
    const STL::String name = Global::Symbols().Expand(value);
    return GetConditions().IsConditionTrue(name.c_str());
}

const AttributeParser<ComparisonParser>& IfTable()
{
    using P = ComparisonParser;
    // The digit in a name carries no meaning: attributes act in the order the element lists them,
    // so or_true_condition2 may come before or_true_condition1.
    static const AttributeEntry<InstallerResult (P::*)(const char*)> kEntries[] = {
        {"true_condition", &P::OrTrue},          {"or_true_condition", &P::OrTrue},
        {"or_true_condition1", &P::OrTrue},      {"or_true_condition2", &P::OrTrue},
        {"or_true_condition3", &P::OrTrue},      {"or_true_condition4", &P::OrTrue},
        {"or_true_condition5", &P::OrTrue},      {"or_true_condition6", &P::OrTrue},
        {"or_true_condition7", &P::OrTrue},      {"or_true_condition8", &P::OrTrue},
        {"or_true_condition9", &P::OrTrue},      {"false_condition", &P::OrFalse},
        {"or_false_condition", &P::OrFalse},     {"or_false_condition1", &P::OrFalse},
        {"or_false_condition2", &P::OrFalse},    {"or_false_condition3", &P::OrFalse},
        {"or_false_condition4", &P::OrFalse},    {"or_false_condition5", &P::OrFalse},
        {"or_false_condition6", &P::OrFalse},    {"or_false_condition7", &P::OrFalse},
        {"or_false_condition8", &P::OrFalse},    {"or_false_condition9", &P::OrFalse},
        {"and_true_condition", &P::AndTrue},     {"and_true_condition1", &P::AndTrue},
        {"and_true_condition2", &P::AndTrue},    {"and_true_condition3", &P::AndTrue},
        {"and_true_condition4", &P::AndTrue},    {"and_true_condition5", &P::AndTrue},
        {"and_true_condition6", &P::AndTrue},    {"and_true_condition7", &P::AndTrue},
        {"and_true_condition8", &P::AndTrue},    {"and_true_condition9", &P::AndTrue},
        {"and_false_condition", &P::AndFalse},   {"and_false_condition1", &P::AndFalse},
        {"and_false_condition2", &P::AndFalse},  {"and_false_condition3", &P::AndFalse},
        {"and_false_condition4", &P::AndFalse},  {"and_false_condition5", &P::AndFalse},
        {"and_false_condition6", &P::AndFalse},  {"and_false_condition7", &P::AndFalse},
        {"and_false_condition8", &P::AndFalse},  {"and_false_condition9", &P::AndFalse},
        {"", nullptr},
    };
    static const AttributeParser<ComparisonParser> table(kEntries);
    return table;
}

}  // namespace

// Left to right, no precedence; a name is looked up only when the rule
// needs it.
InstallerResult ComparisonParser::OrTrue(const char* value)
{
    // Once the accumulator is true, a further "or" cannot change it. true_condition A,
    // and_false_condition B, or_true_condition C gives (A and not B) or C.
    if (!accumulator_) accumulator_ = Holds(value);
    return {};
}
InstallerResult ComparisonParser::OrFalse(const char* value)
{
    if (!accumulator_) accumulator_ = !Holds(value);
    return {};
}
InstallerResult ComparisonParser::AndTrue(const char* value)
{
    if (accumulator_) accumulator_ = Holds(value);
    return {};
}
InstallerResult ComparisonParser::AndFalse(const char* value)
{
    if (accumulator_) accumulator_ = !Holds(value);
    return {};
}

InstallerResult ComparisonParser::StartIf(const char** attributes)
{
    // Starting from false means an "and" attribute placed first has no effect, and an if without
    // attributes skips its contents.
    accumulator_ = false;
    InstallerResult result = IfTable().Parse(*this, attributes);
    if (IsFailure(result)) return result;
    const uint8_t skipped = accumulator_ ? 0 : 1;
    levels_.push_back(skipped);
    skippedLevels_ += skipped;
    return {};
}

InstallerResult ComparisonParser::EndIf()
{
    // A stray end tag never pops below empty.
    if (!levels_.empty()) {
        skippedLevels_ -= levels_.back();
        levels_.pop_back();
    }
    return {};
}

void ComparisonParser::InvertInnermost()
{
    if (levels_.empty()) return;
    uint8_t& level = levels_.back();
    // Swapping only this level's share keeps the outer ones counted: with levels 1, 0 the count
    // goes from 1 to 2, so an else inside a skipped block stays skipped.
    skippedLevels_ -= level;
    level ^= 1;
    skippedLevels_ += level;
}

InstallerResult ComparisonParser::StartElse()
{
    InvertInnermost();
    return {};
}

InstallerResult ComparisonParser::EndElse()
{
    // The second flip restores the if's own verdict for whatever follows the else inside the same
    // if.
    InvertInnermost();
    return {};
}

}  // namespace Corvalde::Installer
