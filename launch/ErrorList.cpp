/*
 * Gathers start-up messages into one newline-separated text and shows it only when non-empty.
 */
#include "ErrorList.h"

#include "Shell.h"

void CErrorList::AppendError(const CWideString& text) {
    if (!m_text.IsEmpty()) m_text += '\n';
    m_text += text;
}

void CErrorList::ShowErrors() const {
    if (!m_text.IsEmpty()) ui::AfxMessageBox(m_text.View(), ui::MB_OK | ui::MB_ICONSTOP);
}
