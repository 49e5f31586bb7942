// The TIE header of one interface: the rows read from its declarations and
// the text written from them.
#pragma once

#include <string>
#include <vector>

namespace tiegen {

// One pure virtual method, as the interface reader fills it in.
struct MethodRow {
    std::string declaration;  // from "virtual" up to its last "=", default values kept
    std::string tieHead;      // "<returnType> TIE<I>##classe::<name and parameters>"
    std::string body;         // the forwarding statement
    std::string returnType;   // between "virtual" and the method's name
    std::string envHead;      // "<returnType> ENVTIEName::<name and parameters>"
    std::string envBody;      // the forwarding statement of the environment class
    std::string callText;     // the method's call: name, "(", argument names, ")"
    std::string callArgs;     // the argument names of the call, joined by ","
    bool returnsValue = false;
};

// What the header is written from.
struct TieInterface {
    std::string name;  // the interface name (I)
    bool traceCalls = false;
    bool threadSafe = false;
    bool baseUnknownRoot = false;
    int dispatchLevel = 0;
    bool declaresInterface = false;
    std::vector<MethodRow> rows;
};

// Fills body, envHead and envBody of every row from the final threadSafe,
// so that one header uses one forwarding form throughout.
void FillForwarding(TieInterface& tie);

// Section 1: guard, includes, the TIE class up to its methods.
void WriteTieHeaderOpening(std::string& out, const TieInterface& tie);
// Sections 2 to 6: the end of the class and every macro.
void WriteTieMacros(std::string& out, const TieInterface& tie);
// Section 2's environment macros (nothing in thread-safe mode).
void WriteEnvTieMacros(std::string& out, const TieInterface& tie);

// The whole header.
std::string TieHeaderText(const TieInterface& tie);

}  // namespace tiegen
