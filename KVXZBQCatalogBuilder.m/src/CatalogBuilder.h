// The catalog builder: creates a feature catalog from a description, or
// brings an existing one in line with it, optionally as a dry run that
// changes everything in memory and saves nothing.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CatalogHandles.h"
#include "DOM.h"
#include "DescriptionReader.h"

namespace kvxcatalog {

inline constexpr const char* SessionName = "Velkra_FeatureBuilder_Session";

// Results of a run beyond the described ones: a description that cannot be
// read, and a command line that asks for no known mode or form.
inline constexpr int ResultParseError = 6;

class CatalogBuilder {
public:
    static constexpr int ModeCreation = 0;
    static constexpr int ModeUpdate = 1;

    CatalogBuilder(const char* catalogName, const char* clientId, int mode, int simulation);
    virtual ~CatalogBuilder();
    CatalogBuilder(const CatalogBuilder&) = delete;
    CatalogBuilder& operator=(const CatalogBuilder&) = delete;

    int ParseAndRun(const char* xmlFileName);
    int Report(const DOM_Element& documentElement);
    int RunCreation(const DOM_Element& documentElement);
    int RunUpdate(const DOM_Element& documentElement);

    int CreateStartUp(const ClassDescription& cls, const DOM_Element& documentElement);
    int UpdateStartUp(KVXISpecObject* startUp, const ClassDescription& cls);
    int CreateAttribute(KVXISpecObject* startUp, const AttributeDescription& attribute);
    static DOM_Element CopyElement(const DOM_Node& node);

    int problemCount() const noexcept { return problemCount_; }

private:
    void RemovalPass();
    void DeclareExtensions(KVXISpecObject* extension, const ClassDescription& cls);
    const std::vector<ClassDescription>& Classes(const DOM_Element& documentElement);

    // Copies of the arguments, freed with the builder.
    std::string catalogName_;
    std::string clientId_;
    int mode_ = -1;
    int simulation_ = 0;
    int problemCount_ = 0;
    Held<KVXICatalog> catalog_;

    // The classes of the description, read once; the names on the current
    // creation path (a super start-up being created first).
    DOM_Element classesOf_;
    std::vector<ClassDescription> classes_;
    std::set<std::string> creating_;
    bool cycle_ = false;
};

}  // namespace kvxcatalog
