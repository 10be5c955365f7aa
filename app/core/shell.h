// What the App asks of the program's shell: the desktop window or the browser
// shell. The App holds no window of its own; everything it shows or asks goes
// through this interface, so tests drive it with a recording fake.
//
// Threading: every method may be called from any thread, also concurrently.
// Emit never blocks on the page. The dialogs block the calling thread until
// the user answers; the shell runs them on its own UI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/model.h"

namespace kelva::app {

struct QuestionDialog {
  std::string Title;
  std::string Message;
  std::vector<std::string> Buttons;
  std::string DefaultButton;
  std::string CancelButton;
};

struct FileFilter {
  std::string DisplayName;  // "Zip archives (*.zip)"
  std::string Pattern;      // "*.zip"
};

struct SaveDialog {
  std::string Title;
  std::string DefaultFilename;
  std::vector<FileFilter> Filters;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends one event with one JSON payload on a named channel to the page.
  virtual void Emit(std::string_view channel, const model::Json& payload) = 0;

  // Asks a question; returns the text of the button chosen, the empty string
  // when the dialog was dismissed, or an error when it could not be shown.
  virtual base::Expected<std::string> Question(const QuestionDialog& dialog) = 0;

  // Asks where to save a file; returns the chosen path, the empty string when
  // the user cancelled, or an error when the dialog could not be shown.
  virtual base::Expected<std::string> SaveFile(const SaveDialog& dialog) = 0;

  virtual base::Error SetClipboard(const std::string& text) = 0;
  // Opens an address in the user's default browser.
  virtual base::Error OpenURL(const std::string& url) = 0;
  // Shows a file in the file manager.
  virtual base::Error RevealFile(const std::string& path) = 0;
  // Ends the program's main loop; returns at once.
  virtual void Quit() = 0;
};

}  // namespace kelva::app
