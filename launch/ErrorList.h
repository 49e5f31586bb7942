// The start-up error list: messages collected while the command line and the
// settings are read, shown together in one box before the panel.
#pragma once

#include "WideString.h"

class CErrorList {
public:
    static CErrorList& Instance();

    void AppendError(const CWideString& text);
    // Shows the whole list in one message box (stop icon, OK); keeps it.
    void ShowErrors() const;
    void Clear() noexcept { m_text.Empty(); }
    const CWideString& Text() const noexcept { return m_text; }

private:
    CWideString m_text;
};
