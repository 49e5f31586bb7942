#include "ErrorList.h"

#include "LaunchUi.h"

void CErrorList::AppendError(const CWideString& text) {
    if (!m_text.IsEmpty()) m_text += '\n';
    m_text += text;
}

void CErrorList::ShowErrors() const {
    if (!m_text.IsEmpty()) CurrentLaunchUi().ShowMessage(m_text, MessageIcon::Stop);
}
