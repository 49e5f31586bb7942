// The console of the catalog tools: every text comes from the catalogue
// KVXZBQCatalogBuilder, in three forms on standard output (information,
// error = the text of IDS_ERROR_TEXT followed by the message, separator =
// the resource IDS_SEPARATOR), each ended by a line feed.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kvxcatalog {

inline constexpr std::string_view CatalogueName = "KVXZBQCatalogBuilder";

// The text of a message of the catalogue.
std::string MessageText(std::string_view key, std::initializer_list<std::string_view> parameters = {});

void Info(std::string_view key, std::initializer_list<std::string_view> parameters = {});
void Error(std::string_view key, std::initializer_list<std::string_view> parameters = {});
void Separator();
// One line of plain text (echoes of names and arguments).
void Line(std::string_view text);

}  // namespace kvxcatalog
