/*
 * Each output function builds its text through the message or resource catalogue, except Line,
 * which prints its argument unchanged. Every line is flushed as it is written, so it is out before
 * the caller goes on.
 */
#include "CatalogConsole.h"

#include <iostream>
#include <vector>

#include "KVXMsgCatalog.h"

namespace kvxcatalog {

namespace {

// The message call takes a pointer and a count, so the parameters need contiguous storage that
// outlives it; MessageText keeps this vector as a local.
std::vector<KVXUnicodeString> texts(std::initializer_list<std::string_view> parameters) {
    std::vector<KVXUnicodeString> v;
    for (std::string_view p : parameters) v.emplace_back(p);
    return v;
}

}  // namespace

std::string MessageText(std::string_view key, std::initializer_list<std::string_view> parameters) {
    auto v = texts(parameters);
    return KVXMsgCatalog::BuildMessage(CatalogueName, key, v.data(), static_cast<int>(v.size()), "");
}

void Info(std::string_view key, std::initializer_list<std::string_view> parameters) {
    std::cout << MessageText(key, parameters) << '\n' << std::flush;
}

void Error(std::string_view key, std::initializer_list<std::string_view> parameters) {
    std::cout << MessageText("IDS_ERROR_TEXT") << MessageText(key, parameters) << '\n' << std::flush;
}

void Separator() {
    std::cout << KVXRscCatalog::BuildResource(CatalogueName, "IDS_SEPARATOR", nullptr, 0, "") << '\n' << std::flush;
}

void Line(std::string_view text) { std::cout << text << '\n' << std::flush; }

}  // namespace kvxcatalog
