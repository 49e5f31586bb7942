// The dialog framework of the installer wizard: an interactive application
// with its event loop, documents and dialogs shown without a modal loop, and
// the controls the pages use, as thin classes over the window layer
// (platform/ui). Every window is built from a named dialog template of the
// current resources (ui::AppResources()); a control is the template's
// control of the same name.
//
// Values of the framework: visibility 2 shows a window and 4 hides it;
// sensitivity 16 switches a button off (any other value on). Style flags are
// kept as given and mean nothing else here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KVXUnicodeString.h"

namespace ui {
class CDialog;
struct Control;
}  // namespace ui

inline constexpr int KVXDlgShown = 2;
inline constexpr int KVXDlgHidden = 4;
inline constexpr int KVXDlgInsensitive = 16;
inline constexpr int KVXDlgSensitive = 0;

// The application: its start hook runs inside Run, then the shell's
// application loop runs until Destroy.
class KVXInteractiveApplication {
public:
    KVXInteractiveApplication(std::string name, KVXInteractiveApplication* parentCommand = nullptr);
    virtual ~KVXInteractiveApplication();
    KVXInteractiveApplication(const KVXInteractiveApplication&) = delete;
    KVXInteractiveApplication& operator=(const KVXInteractiveApplication&) = delete;

    const std::string& GetName() const noexcept { return name_; }
    // The application made last (nullptr when none lives).
    static KVXInteractiveApplication* Current() noexcept;

    // Runs the start hook and then the event loop; the result is GetExitCode.
    int Run();
    // Ends the event loop (at once when called from the start hook).
    void Destroy();
    bool IsDestroyed() const noexcept { return destroyed_; }
    // Brings the windows up to date and delivers what the person did.
    void UpdateDisplay();

protected:
    virtual void Start() = 0;
    virtual int GetExitCode() { return 0; }

private:
    std::string name_;
    KVXInteractiveApplication* parent_;
    bool destroyed_ = false;
};

class KVXDlgWindow;

// What controls are created in: a window or a frame of it.
class KVXDlgContainer {
public:
    virtual ~KVXDlgContainer() = default;
    virtual KVXDlgWindow& ContainerWindow() noexcept = 0;
};

// A window shown without a modal loop, built from the dialog template of its
// name. The template is read when the window is first used, so a subclass's
// GetResourceFilename is asked.
class KVXDlgWindow : public KVXDlgContainer {
public:
    // `parent` may be null (a top window). The shown name is `name`; the
    // template is `templateName` (empty: `name`).
    KVXDlgWindow(KVXDlgWindow* parent, std::string name, uint32_t style, std::string templateName = {});
    ~KVXDlgWindow() override;
    KVXDlgWindow(const KVXDlgWindow&) = delete;
    KVXDlgWindow& operator=(const KVXDlgWindow&) = delete;

    const std::string& GetName() const noexcept { return name_; }
    uint32_t GetStyle() const noexcept { return style_; }
    KVXDlgWindow* GetParent() const noexcept { return parent_; }
    KVXDlgWindow& ContainerWindow() noexcept override { return *this; }

    // 2 shows, 4 hides.
    void SetVisibility(int visibility);
    int GetVisibility() const noexcept { return visible_ ? KVXDlgShown : KVXDlgHidden; }
    void SetTitle(const KVXUnicodeString& title);
    KVXUnicodeString GetTitle();
    // Closing the window (close box, Esc).
    void SetCloseCallback(std::function<void()> callback) { close_ = std::move(callback); }

    // The catalogue whose resources describe the window (level 0); other
    // levels are the framework's own (empty).
    virtual KVXUnicodeString GetResourceFilename(int level) const;

    // ---- for the controls and the framework -----------------------------
    ui::CDialog& Dialog();
    // The model of the named control; a fatal error when the template has
    // none (a fault of the resources).
    ui::Control& ControlNamed(std::string_view name);
    int ControlId(std::string_view name);
    bool HasControl(std::string_view name);
    // Runs `handler` when the named control is clicked or changed.
    void OnClicked(int id, std::function<void()> handler);
    void OnChanged(int id, std::function<void()> handler);
    void Closed();

private:
    class Host;
    void Build();

    KVXDlgWindow* parent_;
    std::string name_;
    std::string templateName_;
    uint32_t style_;
    bool visible_ = false;
    std::function<void()> close_;
    std::unique_ptr<Host> host_;
};

// Frees a window once no handler of the framework runs (at once when none
// does): a display update may run a handler inside another, even one of the
// window being dropped.
void KVXDlgDeleteLater(std::unique_ptr<KVXDlgWindow> window);

// The application's main window.
class KVXDlgDocument : public KVXDlgWindow {
public:
    KVXDlgDocument(KVXInteractiveApplication* application, std::string name, uint32_t style);
    KVXInteractiveApplication* GetApplication() const noexcept { return application_; }

private:
    KVXInteractiveApplication* application_;
};

// A dialog with the three standard buttons OK, CANCEL and APPLY.
class KVXDlgDialog : public KVXDlgWindow {
public:
    KVXDlgDialog(KVXDlgWindow* parent, std::string name, uint32_t style, std::string templateName = {});

    void SetOKCallback(std::function<void()> callback);
    void SetCANCELCallback(std::function<void()> callback);
    void SetAPPLYCallback(std::function<void()> callback);
    void SetOKSensitivity(int sensitivity);
    void SetCANCELSensitivity(int sensitivity);
    void SetAPPLYSensitivity(int sensitivity);
    // The button Return presses (its code: 2048 CANCEL, 1024 OK, 4096 APPLY).
    void SetDefaultButton(int code);

    static constexpr int OKCode = 1024;
    static constexpr int CANCELCode = 2048;
    static constexpr int APPLYCode = 4096;

private:
    void Bind(const char* button, std::function<void()>& slot, std::function<void()> callback);
    void Sensitivity(const char* button, int sensitivity);
    std::function<void()> ok_, cancel_, apply_;
};

// A control of a window, found by its name in the window's template.
class KVXDlgControl {
public:
    KVXDlgControl(KVXDlgContainer* parent, std::string name, uint32_t style = 0);
    virtual ~KVXDlgControl() = default;
    KVXDlgControl(const KVXDlgControl&) = delete;
    KVXDlgControl& operator=(const KVXDlgControl&) = delete;

    const std::string& GetName() const noexcept { return name_; }
    uint32_t GetStyle() const noexcept { return style_; }
    KVXDlgWindow& Window() const noexcept { return window_; }

    void SetTitle(const KVXUnicodeString& text);
    KVXUnicodeString GetTitle() const;
    void SetVisibility(int visibility);
    void SetSensitivity(int sensitivity);

protected:
    ui::Control& Model() const;
    int Id() const;
    void Changed(unsigned what) const;

private:
    KVXDlgWindow& window_;
    std::string name_;
    uint32_t style_;
};

// A frame holding controls (a group box of the template).
class KVXDlgFrame : public KVXDlgControl, public KVXDlgContainer {
public:
    using KVXDlgControl::KVXDlgControl;
    KVXDlgWindow& ContainerWindow() noexcept override { return Window(); }
};

// A label: a text, or an image of the program's resources.
class KVXDlgLabel : public KVXDlgControl {
public:
    using KVXDlgControl::KVXDlgControl;
    void SetIcon(std::string_view iconName);
};

// A multi-line text editor.
class KVXDlgEditor : public KVXDlgControl {
public:
    KVXDlgEditor(KVXDlgContainer* parent, std::string name, uint32_t style = 0);

    static constexpr uint32_t ReadOnlyStyle = 0x4080000;

    void ClearLines();
    void AddLine(const KVXUnicodeString& line);
    int GetNbLines() const;
    KVXUnicodeString GetLine(int index) const;
    // The whole text (lines joined by "\n").
    void SetText(const KVXUnicodeString& text);
    KVXUnicodeString GetText() const;
    void SetReadOnly(bool readOnly);
    bool IsReadOnly() const;
    void SetVisibleHeight(int lines) { visibleHeight_ = lines; }
    int GetVisibleHeight() const noexcept { return visibleHeight_; }
    void SetVisibleWidth(int columns) { visibleWidth_ = columns; }
    int GetVisibleWidth() const noexcept { return visibleWidth_; }
    // Shows the text from this line and column.
    void SetFirstVisible(int line, int column);

private:
    int visibleHeight_ = 0;
    int visibleWidth_ = 0;
};

class KVXDlgPushButton : public KVXDlgControl {
public:
    using KVXDlgControl::KVXDlgControl;
    void SetCallback(std::function<void()> callback);
};

class KVXDlgRadioButton : public KVXDlgControl {
public:
    using KVXDlgControl::KVXDlgControl;
    static constexpr int On = 0x40000;
    static constexpr int Off = 0x80000;
    void SetState(int state);
    int GetState() const;
    void SetChangeCallback(std::function<void()> callback);
};

// A list of lines, several of them chosen.
class KVXDlgSelectorList : public KVXDlgControl {
public:
    using KVXDlgControl::KVXDlgControl;
    void ClearLines();
    void AddLine(const KVXUnicodeString& line, int attribute = 0);
    int GetNbLines() const;
    int GetLineAttribute(int index) const;
    void SetSelect(int index, bool chosen = true);
    // The chosen positions, in order.
    std::vector<int> GetSelect() const;
    void SetVisibleHeight(int lines) { visibleHeight_ = lines; }
    int GetVisibleHeight() const noexcept { return visibleHeight_; }
    void SetFirstVisible(int line, int column);
    void SetChangeCallback(std::function<void()> callback);

private:
    std::vector<int> attributes_;
    int visibleHeight_ = 0;
};

class KVXDlgProgress : public KVXDlgControl {
public:
    using KVXDlgControl::KVXDlgControl;
    void SetRange(int low, int high);
    void SetStep(int step) { step_ = step; }
    int GetStep() const noexcept { return step_; }
    void SetPosition(int position);
    int GetPosition() const;

private:
    int step_ = 1;
};

// A notification: a text under a title, shown blocking (a message box of
// the shell) or without blocking (a window of its own, hidden by its OK and
// its close box).
class KVXDlgNotify {
public:
    enum class Buttons { OK, OKCancel, YesNo };
    // Codes DisplayBlocked answers.
    static constexpr int OKCode = 1;
    static constexpr int CancelCode = 2;
    static constexpr int YesCode = 3;
    static constexpr int NoCode = 4;

    KVXDlgNotify(KVXDlgWindow* parent, std::string name, uint32_t style, Buttons buttons = Buttons::OK);
    ~KVXDlgNotify();
    KVXDlgNotify(const KVXDlgNotify&) = delete;
    KVXDlgNotify& operator=(const KVXDlgNotify&) = delete;

    const std::string& GetName() const noexcept { return name_; }
    void SetTitle(const KVXUnicodeString& title) { title_ = title; }
    void SetText(const KVXUnicodeString& text) { text_ = text; }
    // Blocks until a button closes it; its code (closing: Cancel, or OK when
    // there is no Cancel; No for a question).
    int DisplayBlocked();
    // Shows it without blocking.
    void Display();
    void SetVisibility(int visibility);
    int GetVisibility() const;

private:
    KVXDlgWindow* parent_;
    std::string name_;
    uint32_t style_;
    Buttons buttons_;
    KVXUnicodeString title_;
    KVXUnicodeString text_;
    std::unique_ptr<KVXDlgDialog> window_;
};

// The folder chooser.
class KVXDlgStdFile {
public:
    KVXDlgStdFile(KVXDlgWindow* parent, std::string name, uint32_t style);
    void SetDirectory(const KVXUnicodeString& folder) { folder_ = folder; }
    void SetTitle(const KVXUnicodeString& title) { title_ = title; }
    // OK hands over the chosen folder.
    void SetOKCallback(std::function<void(const KVXUnicodeString& folder)> callback) { ok_ = std::move(callback); }
    void SetCancelCallback(std::function<void()> callback) { cancel_ = std::move(callback); }
    // Shows the chooser until the person answers; then the callback runs.
    void SetVisibility(int visibility);

private:
    KVXDlgWindow* parent_;
    std::string name_;
    uint32_t style_;
    KVXUnicodeString folder_;
    KVXUnicodeString title_;
    std::function<void(const KVXUnicodeString&)> ok_;
    std::function<void()> cancel_;
};
