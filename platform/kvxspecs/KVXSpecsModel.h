// The feature-catalog model behind the handles, and its file forms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvxspecs {

struct Catalog;

struct Attribute {
    std::string name;
    int kind = 0;         // a table kind, or 25 for a list
    int elementKind = 0;  // the kind of a list's elements, else 0
    std::string secondType;
    int quality = 0;
    int propagation = 0;
    bool valuated = false;
    std::string text;  // string value, or the referenced type of a SpecObject or Component
    int integer = 0;
    bool boolean = false;
    double real = 0;
    std::uint8_t octet = 0;
};

enum class FeatureKind { StartUp, Extension, Member, Manager, Reference };

struct Feature {
    FeatureKind kind = FeatureKind::StartUp;
    std::string name;  // the type name
    std::string nls;
    std::string super;  // empty, a start-up's name, or "FeatExt"
    std::string base;   // an extension's base start-up
    bool exposed = false;
    bool derivable = false;
    std::vector<Attribute> attributes;
    std::weak_ptr<Catalog> catalog;
    bool removed = false;

    Attribute* own(std::string_view attribute) {
        for (auto& a : attributes)
            if (a.name == attribute) return &a;
        return nullptr;
    }
};

struct ExtensionDeclaration {
    std::string extension, extended, container;
    bool operator==(const ExtensionDeclaration&) const = default;
};

struct Catalog {
    std::string path;
    std::string clientId;
    bool readOnly = false;
    bool isNew = false;   // created and never saved
    bool closed = false;  // its session was deleted
    std::vector<std::string> prerequisiteNames;
    std::vector<std::shared_ptr<Catalog>> prerequisites;  // those opened
    std::vector<std::shared_ptr<Feature>> features;       // in creation order
    std::shared_ptr<Feature> manager;
    std::vector<ExtensionDeclaration> declarations;
    std::vector<std::pair<std::string, std::string>> publicAttributes;  // (start-up, attribute)

    // A start-up or extension of this catalog.
    std::shared_ptr<Feature> find(std::string_view name) const;
    // A start-up of this catalog or of an opened prerequisite (depth first).
    std::shared_ptr<Feature> resolve(std::string_view name) const;
};

// The kind codes an attribute can have (the list code aside).
bool IsTableKind(int kind) noexcept;
constexpr int ListKind = 25;

// The super chain of a feature, nearest first (without the feature).
std::vector<std::shared_ptr<Feature>> SuperChain(const Feature& feature);
// The attribute of that name, own or inherited, with its owner.
std::pair<std::shared_ptr<Feature>, Attribute*> FindAttribute(const std::shared_ptr<Feature>& feature,
                                                              std::string_view name);

// The file forms (FORMAT.md). The loader opens a prerequisite by its bare
// file name (nullptr when it is not found or cannot be read).
using PrerequisiteLoader = std::function<std::shared_ptr<Catalog>(const std::string& bareName)>;
std::shared_ptr<Catalog> ReadCatalogText(std::string_view text, const std::string& fileName,
                                         const PrerequisiteLoader& loader, std::string& error);
std::string WriteCatalogText(const Catalog& catalog);

struct SpecsContent {
    std::vector<std::string> derivable;
    std::vector<std::pair<std::string, std::string>> publicAttributes;
};
std::optional<SpecsContent> ReadSpecsText(std::string_view text, const std::string& fileName, std::string& error);
std::string WriteSpecsText(const Catalog& catalog);

// The specs file path beside a catalog path.
std::string SpecsPathOf(const std::string& catalogPath);

}  // namespace kvxspecs
