// The product's command-line analyser: a table of options, each with a help
// message of a catalogue, read from a program's arguments in any order.
//
//   QRNCmdLnHelpMngr help("QRNAdminSite", "0101");
//   QRNCmdLnAnalyzer analyzer("QRNAdminSite", "0100", help);
//   QRNCmdLnOptOneArg db("-db", "name", "0102");
//   analyzer.Add(db);
//   int rc = analyzer.Analyze(program, argc, argv);
//
// Analyze gives QRN_S_OK when every argument was an option of the table (each
// at most once, and each that takes a value followed by one), QRN_S_FALSE
// after the help ("-h", "-help" or "-?": the description, each option and its
// help message on the standard output), or a negative result for an unknown
// option, a missing value or a repeated option: the analyser's own error (the
// base library's catalogue QRNBC) with its short usage as advice, raised as
// the current error (QRNErrorObject.h).
#pragma once

#include <string>
#include <vector>

class QRNCmdLnOption {
public:
    QRNCmdLnOption(std::string name, std::string helpKey) : name_(std::move(name)), helpKey_(std::move(helpKey)) {}
    virtual ~QRNCmdLnOption() = default;
    QRNCmdLnOption(const QRNCmdLnOption&) = delete;
    QRNCmdLnOption& operator=(const QRNCmdLnOption&) = delete;

    const std::string& Name() const noexcept { return name_; }
    const std::string& HelpKey() const noexcept { return helpKey_; }
    bool IsSet() const noexcept { return set_; }
    virtual bool TakesValue() const noexcept = 0;
    // The placeholder of its value in the usage ("" for a flag).
    virtual std::string ValueName() const { return {}; }
    virtual void SetValue(std::string) {}
    void MarkSet() noexcept { set_ = true; }

private:
    std::string name_;
    std::string helpKey_;
    bool set_ = false;
};

// An option followed by one value.
class QRNCmdLnOptOneArg : public QRNCmdLnOption {
public:
    QRNCmdLnOptOneArg(std::string name, std::string valueName, std::string helpKey)
        : QRNCmdLnOption(std::move(name), std::move(helpKey)), valueName_(std::move(valueName)) {}
    bool TakesValue() const noexcept override { return true; }
    std::string ValueName() const override { return valueName_; }
    void SetValue(std::string v) override { value_ = std::move(v); }
    // The value given ("" when the option was not).
    const std::string& GetValue() const noexcept { return value_; }

private:
    std::string valueName_;
    std::string value_;
};

// An option on its own (a flag).
class QRNCmdLnOptNoArg : public QRNCmdLnOption {
public:
    QRNCmdLnOptNoArg(std::string name, std::string helpKey) : QRNCmdLnOption(std::move(name), std::move(helpKey)) {}
    bool TakesValue() const noexcept override { return false; }
};

// The help options and the help message that describes them.
class QRNCmdLnHelpMngr {
public:
    QRNCmdLnHelpMngr(std::string catalogue, std::string helpKey)
        : catalogue_(std::move(catalogue)), helpKey_(std::move(helpKey)) {}
    static bool IsHelpWord(const std::string& word) { return word == "-h" || word == "-help" || word == "-?"; }
    const std::string& Catalogue() const noexcept { return catalogue_; }
    const std::string& HelpKey() const noexcept { return helpKey_; }

private:
    std::string catalogue_;
    std::string helpKey_;
};

class QRNCmdLnAnalyzer {
public:
    QRNCmdLnAnalyzer(std::string catalogue, std::string descriptionKey, QRNCmdLnHelpMngr& help)
        : catalogue_(std::move(catalogue)), descriptionKey_(std::move(descriptionKey)), help_(help) {}
    // The option stays the caller's; it must outlive the analyser's use.
    void Add(QRNCmdLnOption& option) { options_.push_back(&option); }

    int Analyze(const std::string& program, int argc, const char* const* argv);

    // "Usage: PROGRAM [-opt value] [-flag] ..." on one line.
    std::string ShortUsage() const;
    // The description, the options with their help messages, the help options.
    std::string HelpText() const;

private:
    std::string catalogue_;
    std::string descriptionKey_;
    QRNCmdLnHelpMngr& help_;
    std::vector<QRNCmdLnOption*> options_;
    std::string program_;
};
