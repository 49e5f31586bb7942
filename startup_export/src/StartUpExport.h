// The start-up export: one start-up of a feature catalog, or all of them with
// what the catalog's prerequisite catalogs expose, written as a catalog
// description that the builder reads back.
#pragma once

#include <string>
#include <string_view>

#include "CatalogHandles.h"
#include "DOM.h"

namespace kvxcatalog {

// Exit code of an output file that could not be written.
inline constexpr int ExitWriteError = 12;

// The specs file name of a catalog argument: its last part (after the last
// "/" or "\"), with ".KVXfct", or else ".feat", replaced by ".KVXSpecs"; a
// name with neither is used unchanged.
std::string ExportSpecsFileName(std::string_view catalogArgument);

// Writes one CLASS and its ATTRIBUT children under `parent` (elements made
// by `document`); returns 0.
int ExportStartUp(DOM_Document& document, const std::string& name, KVXISpecObject* startUp, DOM_Element& parent,
                  KVXICatalog* catalog, const std::string& specsFileName);
// Writes the PACKAGE of one prerequisite catalog under `parent`: 0 (also for
// a specs file off the search path, left out), 1 when a specs-file function
// failed, 2 when it exposes no derivable start-up, -1 for a bad name.
int ExportPrerequisites(DOM_Document& document, const std::string& prerequisiteName, DOM_Element& parent);

// The whole program: the arguments as main gets them; the exit code.
int RunStartUpExport(int argc, char** argv);

}  // namespace kvxcatalog
