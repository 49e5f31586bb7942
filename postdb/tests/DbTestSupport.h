// Shared pieces of the post database tests: captured messages with the message
// number in front, the section entry as the factory's entry kind, and the
// Python fixture writer and walker.
#pragma once

#include "SectionEntry.h"
#include "MessageCatalog.h"
#include "Messages.h"
#include "PostDatabase.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dbtest {

inline std::string Utf8(std::u16string_view t) { return WideToNarrow(t); }
inline std::string Utf8(const CWideString& t) { return WideToNarrow(t.View()); }

// Every message text reads "[number]|%s|%s", so a shown message tells its
// number and its text arguments.
inline bool NumberedSource(std::uint32_t number, CWideString& out) {
    out = CWideString(("[" + std::to_string(number) + "]|%s|%s").c_str());
    return true;
}
inline bool CatalogueSource(std::uint32_t number, CWideString& out) {
    std::u16string_view text;
    if (!CMessageCatalog::Lookup(static_cast<std::int32_t>(number), text)) return false;
    out = CWideString(text.data(), static_cast<std::int32_t>(text.size()));
    return true;
}

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        CMessageCatalog::Instance();  // installs its source first, so ours wins
        CWideString::SetMessageSource(&NumberedSource);
        previousSink_ = SetMessageSink([this](std::u16string_view t) { shown.push_back(Utf8(t)); });
        previousMaker_ = SetEntryMaker(&SectionEntry::Make);
    }
    void TearDown() override {
        SetEntryMaker(previousMaker_);
        SetMessageSink(std::move(previousSink_));
        CWideString::SetMessageSource(&CatalogueSource);
    }

    bool Shown(const std::string& part) const {
        for (const auto& s : shown)
            if (s.find(part) != std::string::npos) return true;
        return false;
    }

    static std::string Script() {
        return (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "dbfixture.py").string();
    }
    static std::string Run(const std::string& command, int* status = nullptr) {
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buf[4096];
            while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            const int rc = ::pclose(p);
            if (status) *status = rc;
        }
        return out;
    }
    // Writes a fixture database from a JSON spec; returns its path.
    std::string Fixture(const std::string& name, char order, const std::string& json) {
        const std::string spec = dir.write(name + ".json", json);
        const std::string path = dir.file(name);
        int status = -1;
        const std::string out = Run("/usr/bin/python3 " + Script() + " write " + path + " " + order + " " + spec + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        return path;
    }
    // The walker's report; `ok` tells whether it found the file sound.
    std::string Walk(const std::string& path, bool* ok = nullptr) {
        const std::string out = Run("/usr/bin/python3 " + Script() + " walk " + path + " 2>&1");
        if (ok) *ok = out.find("\nOK\n") != std::string::npos || out.rfind("OK\n", 0) == 0;
        return out;
    }
    static std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        return lines;
    }

    testing_support::TempDir dir;
    std::vector<std::string> shown;

private:
    MessageSink previousSink_;
    EntryMaker previousMaker_ = nullptr;
};

// A post entry object with comments, one data section and directory texts.
inline std::unique_ptr<SectionEntry> MakeEntry(const std::string& comments, const std::string& data) {
    auto e = std::make_unique<SectionEntry>(kEntryPost);
    e->SetCommentsBytes(comments);
    e->AddSection("TESTDATA", data);
    e->m_machineDescriptor = "MILLING MACHINE";
    e->m_description = "A description of forty-eight characters, exactly";
    e->SetTag("TAG-1234");
    return e;
}

}  // namespace dbtest
