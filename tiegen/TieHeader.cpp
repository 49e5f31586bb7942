/*
 * Builds the text of a TIE header by appending lines to one string. FillForwarding has to run
 * first, once threadSafe is final, because the writers copy each row's body, envHead and envBody
 * as they find them. TieHeaderText then calls the opening and the macro part in that order: the
 * opening stops inside the continued declare_TIE_ macro, and the macro part begins with the "};"
 * that closes it. Trailing backslashes and the blank lines after them are syntax here: the first
 * carry a #define on, the second end it.
 */
#include "TieHeader.h"

#include <string_view>

namespace tiegen {

namespace {

// A line with nothing but the continuation spaces out a macro body; a blank line in its place
// would end the #define.
constexpr std::string_view kCont = " \\";

// Holds references to both the output and the name, so they must outlive it. It buffers nothing,
// which lets WriteTieMacros and WriteEnvTieMacros use separate Writers on one string and still
// keep the order of lines.
class Writer {
public:
    Writer(std::string& out, const std::string& name) : out_(out), name_(name) {}
    // One line; every "%s" is the interface name.
    void line(std::string_view text) {
        // With the name IFoo, "TIE%s##classe" becomes "TIEIFoo##classe". A "%" before another
        // character, or at the very end, is copied unchanged; the test on i + 1 keeps the
        // look-ahead inside the text.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
                out_ += name_;
                ++i;
            } else {
                out_ += text[i];
            }
        }
        out_ += '\n';
    }
    // A line taken as it is.
    void raw(std::string_view text) {
        // Text taken from the interface's declarations goes through here and not through line(),
        // so a "%s" in a default value stays as written.
        out_ += text;
        out_ += '\n';
    }
    void empty() { out_ += '\n'; }
    void cont() { raw(kCont); }

private:
    std::string& out_;
    const std::string& name_;
};

// Decides whether the generated code may call <I>::MetaObject(). The meta object and the
// dictionary entry both use this test, so they agree on the parent.
bool ParentChoice(const TieInterface& tie) { return tie.baseUnknownRoot || tie.declaresInterface; }

// The form, "TIE" or "TIEchain", becomes the last constructor argument. Without a parent choice
// the parent argument is NULL.
void MetaObjectLine(Writer& w, const TieInterface& tie, std::string_view form) {
    if (ParentChoice(tie))
        w.line("      meta_object=new KVXMetaClass(&IID_%s,\"%s\",%s::MetaObject(),classe::MetaObject()," +
               std::string(form) + "); \\");
    else
        w.line("      meta_object=new KVXMetaClass(&IID_%s,\"%s\",NULL,classe::MetaObject()," + std::string(form) +
               "); \\");
}

// Neither a backslash nor a semicolon ends these lines: the entry is the last line of its macro,
// and whoever writes TIE_IFoo(X) supplies the semicolon. For IFoo and X the object is named
// DicIFooX.
void DictionaryLine(Writer& w, const TieInterface& tie) {
    if (tie.threadSafe) {
        if (ParentChoice(tie))
            w.line("static KVXSysTSFillDictionary Dic%s##classe(classe::MetaObject(), %s::MetaObject(), "
                   "CreateTIE%s##classe)");
        else
            w.line("static KVXSysTSFillDictionary Dic%s##classe(classe::MetaObject(), TIE%s##classe::MetaObject(), "
                   "CreateTIE%s##classe)");
    } else {
        if (ParentChoice(tie))
            w.line("static KVXFillDictionary Dic%s##classe(classe::MetaObject(),%s::MetaObject(),(void "
                   "*)CreateTIE%s##classe)");
        else
            w.line("static KVXFillDictionary Dic%s##classe(classe::MetaObject(),TIE%s##classe::MetaObject(),(void "
                   "*)CreateTIE%s##classe)");
    }
}

// The generated function creates the meta object on its first call and returns the stored pointer
// afterwards. The text ends on continuations because both callers go on with common_TIE_ in the
// same macro.
void MetaObjectDefinition(Writer& w, const TieInterface& tie, std::string_view form) {
    w.line("KVXMetaClass * __stdcall TIE%s##classe::MetaObject() \\");
    w.raw("{ \\");
    w.raw("   if (!meta_object) \\");
    w.raw("   { \\");
    MetaObjectLine(w, tie, form);
    w.raw("   } \\");
    w.raw("   return(meta_object); \\");
    w.raw("} \\");
    w.cont();
    w.cont();
}

// The return type without its calling convention.
std::string TracedReturnType(const std::string& type) {
    // The result declares the variable _ret_arg, where a calling convention has no place. "HRESULT
    // __stdcall " gives "HRESULT "; if the convention comes first, what follows its 9 characters
    // is taken, so "__stdcall int " gives " int ".
    const std::size_t at = type.find("__stdcall");
    if (at == std::string::npos) return type;
    const std::size_t first = type.find_first_not_of(" \t");
    if (first == at) return type.substr(at + 9);
    return type.substr(0, at);
}

// "&" before the first argument and after every ",".
std::string TracedArguments(const std::string& args) {
    // "oX,iY " becomes "&oX,&iY ". No arguments give an empty string instead of a lone "&", and
    // TraceLines relies on that to leave out the comma. The split is on commas alone, so the input
    // has to be plain argument names.
    if (args.empty()) return {};
    std::string out = "&";
    for (const char c : args) {
        out += c;
        if (c == ',') out += '&';
    }
    return out;
}

// The body between its first "(" and its last ")".
std::string ForwardingExpression(const std::string& body) {
    // The outer pair is the one after "return": "return(((classe
    // *)KVXSysTSTie_MethodCaller())->f());" yields "((classe *)KVXSysTSTie_MethodCaller())->f()".
    // A void body has no such enclosing pair, which is why TraceLines does not pass one here.
    const std::size_t open = body.find('(');
    const std::size_t close = body.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close <= open) return {};
    return body.substr(open + 1, close - open - 1);
}

// Writes the forwarding call between ExitBeforeCall and ExitAfterCall, both given the same method
// number k. A returned value is first kept in _ret_arg, because the second call needs its address
// before the method returns.
void TraceLines(Writer& w, const MethodRow& row, int k) {
    const std::string args = TracedArguments(row.callArgs);
    const std::string number = std::to_string(k);
    w.raw("   KVXICallTrac2 *_Trac2; \\");
    w.raw("   ExitBeforeCall(this," + number + ",&_Trac2" + (args.empty() ? "" : "," + args) + "); \\");
    if (row.returnsValue)
        w.raw("   " + TracedReturnType(row.returnType) + " _ret_arg = " + ForwardingExpression(row.body) + "; \\");
    else
        w.raw("   " + row.body + " \\");
    // The result's address goes before the arguments, as in
    // "ExitAfterCall(this,1,_Trac2,&_ret_arg,&oX,&iY );". A void method without arguments gets
    // "ExitAfterCall(this,1,_Trac2);".
    w.raw("   ExitAfterCall(this," + number + ",_Trac2" + (row.returnsValue ? ",&_ret_arg" : "") +
          (args.empty() ? "" : "," + args) + "); \\");
    if (row.returnsValue) w.raw("   return(_ret_arg); \\");
}

}  // namespace

void FillForwarding(TieInterface& tie) {
    for (MethodRow& row : tie.rows) {
        if (tie.threadSafe) {
            row.body = row.returnsValue ? "return(((classe *)KVXSysTSTie_MethodCaller())->" + row.callText + ");"
                                        : "((classe *)KVXSysTSTie_MethodCaller())->" + row.callText + ";";
            // Cleared, so that text from an earlier fill in the other mode cannot remain;
            // WriteEnvTieMacros writes nothing in this mode.
            row.envHead.clear();
            row.envBody.clear();
        } else {
            row.body = row.returnsValue
                           ? "return(((classe *)Tie_Method(NecessaryData.ForTIE,ptstat))->" + row.callText + ");"
                           : "((classe *)Tie_Method(NecessaryData.ForTIE,ptstat))->" + row.callText + ";";
            // The 10 skipped characters are "##classe::", so "int  TIEIFoo##classe::f(int a )"
            // leaves "f(int a )". The test for npos is needed because npos + 10 would wrap round
            // to 9 and cut at an unrelated place.
            const std::size_t colons = row.tieHead.find("##classe::");
            const std::string nameAndParams =
                colons == std::string::npos ? std::string() : row.tieHead.substr(colons + 10);
            row.envHead = row.returnType + " ENVTIEName::" + nameAndParams;
            row.envBody = (row.returnsValue ? "return (ENVTIECALL(" : " (ENVTIECALL(") + tie.name +
                          ",ENVTIETypeLetter,ENVTIELetter)" + row.callText + ");";
        }
    }
}

void WriteTieHeaderOpening(std::string& out, const TieInterface& tie) {
    Writer w(out, tie.name);
    w.line("#ifndef __TIE_%s");
    w.line("#define __TIE_%s");
    w.empty();
    w.raw("#include <string.h>");
    if (tie.threadSafe) {
        w.raw("#include \"KVXSysTSBaseUnknown.h\"");
        w.raw("#include \"KVXSysTSMetaClass.h\"");
        w.raw("#include \"KVXSysTSMacForTie.h\"");
    } else {
        w.raw("#include \"KVXBaseUnknown.h\"");
        w.raw("#include \"KVXMetaClass.h\"");
        w.raw("#include \"KVXMacForTie.h\"");
    }
    if (tie.traceCalls) w.raw("#include \"KVXExitJournal.h\"");
    w.line("#include \"%s.h\"");
    // These includes and the Exported and Imported definitions belong to the form that is not
    // thread-safe. Without _WINDOWS_SOURCE both words expand to nothing.
    if (!tie.threadSafe) {
        w.raw("#include \"KX7DSPA.h\"");
        w.empty();
        w.empty();
        w.raw("#ifdef _WINDOWS_SOURCE");
        w.raw("#define Exported __declspec(dllexport)");
        w.raw("#define Imported __declspec(dllimport)");
        w.raw("#else");
        w.raw("#define Exported ");
        w.raw("#define Imported ");
        w.raw("#endif");
    }
    w.empty();
    w.empty();
    w.line("/* To link an implementation with the interface %s */");
    w.line("#define declare_TIE_%s(classe) \\");
    w.cont();
    w.cont();
    w.line("class TIE%s##classe : public %s \\");
    w.raw("{ \\");
    w.raw("   private: \\");
    if (tie.threadSafe) {
        w.raw("      KVXSysTSDeclareCommonTIEMembers \\");
        if (!tie.baseUnknownRoot) w.raw("      KVXSysTSDeclareNotBaseUnknownTIEMembers \\");
        w.raw("   public: \\");
        w.line("      KVXSysTSDeclareTIEMethods(%s, classe) \\");
        w.raw("      KVXSysTSDeclareIUnknownMethodsForTIE \\");
        w.raw("      KVXSysTSDeclareKVXSysTSBaseUnknownMethodsForTIE \\");
    } else {
        w.raw("      KVXDeclareCommonTIEMembers \\");
        if (!tie.baseUnknownRoot) w.raw("      KVXDeclareNotKVXBaseUnknownTIEMembers \\");
        w.raw("   public: \\");
        w.line("      KVXDeclareTIEMethods(%s, classe) \\");
        w.raw(tie.baseUnknownRoot ? "      KVXDeclareIUnknownMethodsForKVXBaseUnknownTIE \\"
                                  : "      KVXDeclareIUnknownMethodsForNotKVXBaseUnknownTIE \\");
        // Level 0 means no IDispatch methods. WriteTieMacros makes the same test before it writes
        // their implementations, and the two must stay alike or methods would be declared and not
        // defined.
        if (tie.dispatchLevel != 0)
            w.raw(tie.baseUnknownRoot ? "      KVXDeclareIDispatchMethodsForKVXBaseUnknownTIE \\"
                                      : "      KVXDeclareIDispatchMethodsForNotKVXBaseUnknownTIE \\");
        w.raw("      KVXDeclareKVXBaseUnknownMethodsForTIE \\");
    }
    // Default values appear here, inside the class; the definitions in section 4 use tieHead,
    // since C++ does not let a member's definition repeat them. The last line still ends in a
    // backslash, so the macro stays open for the next section.
    for (const MethodRow& row : tie.rows) w.raw("      " + row.declaration + "; \\");
}

void WriteEnvTieMacros(std::string& out, const TieInterface& tie) {
    if (tie.threadSafe) return;
    Writer w(out, tie.name);
    w.empty();
    w.empty();
    w.line("#define ENVTIEdeclare_%s(ENVTIEName,ENVTIETypeLetter,ENVTIELetter) \\");
    for (const MethodRow& row : tie.rows) w.raw(row.declaration + "; \\");
    // The last row ends in a backslash, so this blank line is what closes ENVTIEdeclare_; the same
    // holds for ENVTIEdefine_ below.
    w.empty();
    w.empty();
    w.line("#define ENVTIEdefine_%s(ENVTIEName,ENVTIETypeLetter,ENVTIELetter) \\");
    for (const MethodRow& row : tie.rows) {
        w.raw(row.envHead + " \\");
        w.raw("{ \\");
        w.raw(row.envBody + " \\");
        w.raw("} \\");
    }
    w.empty();
}

void WriteTieMacros(std::string& out, const TieInterface& tie) {
    Writer w(out, tie.name);
    const std::string level = std::to_string(tie.dispatchLevel);
    // Section 2.
    w.raw("};");
    w.empty();
    WriteEnvTieMacros(out, tie);
    w.empty();
    // Section 3.
    if (!tie.threadSafe) {
        w.raw("/* Name of the TIE class */");
        w.line("#define class_TIE_%s(classe)    TIE%s##classe");
        w.empty();
    }
    w.empty();
    w.raw("/* Common methods inside a TIE */");
    w.line("#define common_TIE_%s(classe) \\");
    w.cont();
    w.cont();
    w.raw("/* Static initialization */ \\");
    if (tie.threadSafe) {
        w.line("KVXSysTSDefineCommonTIEMembers(%s, classe) \\");
        w.cont();
        w.cont();
        if (tie.baseUnknownRoot) {
            w.line("KVXSysTSImplementTIEMethods(%s, classe) \\");
            w.line("KVXSysTSImplementKVXSysTSBaseUnknownMethodsForTIE(%s, classe) \\");
        } else {
            w.line("KVXSysTSImplementNotBaseUnknownTIEMethods(%s, classe) \\");
            w.line("KVXSysTSImplementKVXSysTSBaseUnknownMethodsForNotBaseUnknownTIE(%s, classe) \\");
        }
        w.line("KVXSysTSImplementIUnknownMethodsForTIE(%s, classe) \\");
    } else {
        w.line("KVXDefineCommonTIEMembers(%s, classe) \\");
        w.cont();
        w.cont();
        w.line(tie.baseUnknownRoot ? "KVXImplementTIEMethods(%s, classe) \\"
                                   : "KVXImplementNotKVXBaseUnknownTIEMethods(%s, classe) \\");
        w.line((tie.baseUnknownRoot ? "KVXImplementIUnknownMethodsForKVXBaseUnknownTIE(%s, classe, "
                                    : "KVXImplementIUnknownMethodsForNotKVXBaseUnknownTIE(%s, classe, ") +
               level + ") \\");
        if (tie.dispatchLevel != 0)
            w.line(tie.baseUnknownRoot ? "KVXImplementIDispatchMethodsForKVXBaseUnknownTIE(%s, classe) \\"
                                       : "KVXImplementIDispatchMethodsForNotKVXBaseUnknownTIE(%s, classe) \\");
        w.line("KVXImplementKVXBaseUnknownMethodsForTIE(%s, classe) \\");
    }
    w.cont();
    // Section 4.
    int k = 0;
    // k counts from 1 in the order of the rows, so adding or moving a method changes the numbers
    // passed to the trace calls.
    for (const MethodRow& row : tie.rows) {
        ++k;
        w.raw(row.tieHead + " \\");
        w.raw("{ \\");
        if (tie.traceCalls)
            TraceLines(w, row, k);
        else
            w.raw("   " + row.body + " \\");
        w.raw("} \\");
    }
    // Section 5.
    w.empty();
    w.empty();
    w.empty();
    w.raw("/* Macro used to link an implementation with an interface */");
    // The parts follow their dependencies: the class first, then its members, then the creator
    // function, and last the dictionary entry, which names the creator.
    w.line("#define TIE_%s(classe) \\");
    w.cont();
    w.cont();
    w.line("declare_TIE_%s(classe) \\");
    w.cont();
    if (!tie.threadSafe) {
        w.cont();
        MetaObjectDefinition(w, tie, "TIE");
    }
    w.line("common_TIE_%s(classe) \\");
    w.cont();
    w.cont();
    w.raw("/* creator function of the interface */ \\");
    w.raw("/* encapsulate the new */ \\");
    w.line(tie.threadSafe ? "KVXSysTSImplementTIECreation(%s, classe) \\" : "KVXImplementTIECreation(%s, classe) \\");
    w.cont();
    w.raw("/* to put information into the dictionary */ \\");
    DictionaryLine(w, tie);
    w.empty();
    w.empty();
    // Section 6.
    if (!tie.threadSafe) {
        w.empty();
        w.raw("/* Macro used to link an implementation with an interface */");
        w.raw("/* This TIE is chained on the implementation object */");
        // This macro expands declare_TIE_ just as TIE_ does, so it defines the same class. One
        // source file can use one of the two for a given implementation class, not both.
        w.line("#define TIEchain_%s(classe) \\");
        w.cont();
        w.cont();
        w.line("declare_TIE_%s(classe) \\");
        w.cont();
        w.cont();
        MetaObjectDefinition(w, tie, "TIEchain");
        w.line("common_TIE_%s(classe) \\");
        w.cont();
        w.cont();
        w.raw("/* creator function of the interface */ \\");
        w.raw("/* encapsulate the new */ \\");
        w.line("KVXImplementTIEchainCreation(%s, classe) \\");
        w.cont();
        w.raw("/* to put information into the dictionary */ \\");
        DictionaryLine(w, tie);
        w.empty();
        w.empty();
        w.raw("/* Macro to switch between BOA and TIE at build time */ ");
        // A preprocessor conditional has no effect inside a #define, so it stands after the
        // TIEchain_ macro has ended.
        w.raw("#ifdef KVXSYS_BOA_IS_TIE");
        w.line("#define BOA_%s(classe) TIE_%s(classe)");
        w.raw("#else");
        w.line("#define BOA_%s(classe) KVXImplementBOA(%s, classe)");
        w.raw("#endif");
    }
    w.empty();
    w.raw("#endif");
}

std::string TieHeaderText(const TieInterface& tie) {
    std::string out;
    WriteTieHeaderOpening(out, tie);
    WriteTieMacros(out, tie);
    return out;
}

}  // namespace tiegen
