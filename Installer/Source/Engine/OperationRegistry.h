// Operation classes by name, for the install-script parser.
//
// The subsystems that own the operation classes register their factories
// from one explicit function at start-up; the parser looks a class up when
// an element creates it. Registration runs before a parse, on the thread
// that parses; the tables do not change during a parse.
#pragma once

#include <functional>

#include "Engine/InstallerResult.h"

namespace Corvalde::Installer {

class FileOperation;

// A start-tag factory: stores a new operation in *out (or leaves it null)
// and sets result. attributes is (name, value) pairs ending with a null name.
using StartFactory = std::function<void(InstallerResult& result, FileOperation** out, const char** attributes)>;
// An end-tag factory: the same without attributes.
using EndFactory = std::function<void(InstallerResult& result, FileOperation** out)>;

namespace OperationRegistry {

// Either factory may be empty; a second registration replaces the first.
void RegisterClass(const char* className, StartFactory start, EndFactory end);
// Null when nobody registered that factory of the class.
const StartFactory* FindStartFactory(const char* className);
const EndFactory* FindEndFactory(const char* className);

// An element outside the fixed tables, for tests and tools: its start and
// end tags create the named classes (null: the tag does nothing). False for
// a name of the fixed tables.
bool RegisterExtraElement(const char* element, const char* startClass, const char* endClass);
// False when the element is not an extra one; else the class names (null
// for none).
bool FindExtraElement(const char* element, const char** startClass, const char** endClass);

// Forgets every class and extra element (tests and tools).
void Reset();

}  // namespace OperationRegistry

}  // namespace Corvalde::Installer
