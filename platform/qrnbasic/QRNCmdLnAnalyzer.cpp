/*
 * Matches the words of a command line against a list of options and builds the usage and help
 * texts from the same list. Analyze looks for a help word first, then reads the words from left to
 * right, storing values and marks in the option objects. The first unknown, repeated or incomplete
 * option ends the reading with an error that carries ShortUsage as its advice; options read before
 * it keep their marks.
 */
#include "QRNCmdLnAnalyzer.h"

#include <algorithm>

#include "Catalogue.h"
#include "QRNErrorObject.h"

namespace {

int analyzer_error(const char* key, const std::string& word, const std::string& usage) {
    QRNError e(QRN_E_INVALIDARG);
    e.SetDiagnostic("QRNBC", key, {word});
    e.SetAdviceText(usage);
    return e.Raise();
}

}  // namespace

int QRNCmdLnAnalyzer::Analyze(const std::string& program, int argc, const char* const* argv) {
    program_ = program;
    // Help wins wherever it stands, even after a wrong option or in the place of a value.
    // QRN_S_FALSE lets the caller tell it from a normal run, and is returned even when there is no
    // display to show the text.
    for (int i = 1; i < argc; ++i)
        if (argv[i] && QRNCmdLnHelpMngr::IsHelpWord(argv[i])) {
            if (QRNDisplay* d = QRNGetGlobalDisplay()) d->ShowMessage(HelpText());
            return QRN_S_FALSE;
        }
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i] ? argv[i] : "";
        auto it = std::find_if(options_.begin(), options_.end(),
                               [&](const QRNCmdLnOption* o) { return o->Name() == word; });
        if (it == options_.end()) return analyzer_error("0001", word, ShortUsage());
        QRNCmdLnOption& o = **it;
        if (o.IsSet()) return analyzer_error("0003", word, ShortUsage());
        if (o.TakesValue()) {
            if (i + 1 >= argc || !argv[i + 1]) return analyzer_error("0002", word, ShortUsage());
            // The next word is taken as it is, even if it is the name of another option.
            o.SetValue(argv[++i]);
        }
        o.MarkSet();
    }
    return QRN_S_OK;
}

std::string QRNCmdLnAnalyzer::ShortUsage() const {
    std::string out = "Usage: " + (program_.empty() ? std::string("program") : program_);
    for (const QRNCmdLnOption* o : options_) {
        out += " [" + o->Name();
        if (o->TakesValue()) out += " " + o->ValueName();
        out += "]";
    }
    out += " [-h]";
    return out;
}

std::string QRNCmdLnAnalyzer::HelpText() const {
    std::string out = catalogue_format(catalogue_, descriptionKey_, {});
    if (out.empty() || out.back() != '\n') out += '\n';
    out += ShortUsage() + "\n";
    // The widest left column counts: "-dir" with "PATH" needs 4 + 1 + 4 = 9. The minimum of 14
    // leaves room for the 13 characters of the help line added last.
    size_t width = 14;
    for (const QRNCmdLnOption* o : options_)
        width = std::max(width, o->Name().size() + (o->TakesValue() ? o->ValueName().size() + 1 : 0));
    auto line = [&](const std::string& left, const std::string& text) {
        // The min keeps the unsigned subtraction from wrapping if a left text were wider than the
        // column.
        out += "  " + left + std::string(width + 2 - std::min(width, left.size()), ' ') + text + "\n";
    };
    for (const QRNCmdLnOption* o : options_)
        line(o->Name() + (o->TakesValue() ? " " + o->ValueName() : std::string()),
             catalogue_format(catalogue_, o->HelpKey(), {}));
    line("-h, -help, -?", catalogue_format(help_.Catalogue(), help_.HelpKey(), {}));
    return out;
}
