#pragma once

#include <QString>
#include <QVariant>
#include <QWebEnginePage>

#include <gtest/gtest.h>

#include "support/qt_wait.h"

namespace tavren::testing {

// Runs a script in the page's main world and gives its value, running the event loop until the
// web engine has answered.
inline QVariant run_page_script(QWebEnginePage& page, const QString& script) {
  bool done = false;
  QVariant result;
  page.runJavaScript(script, [&](const QVariant& value) {
    result = value;
    done = true;
  });
  EXPECT_TRUE(wait_until([&] { return done; })) << script.toStdString();
  return result;
}

// Runs the event loop until the page's global `name` holds a value (one that an earlier script
// sets when its asynchronous work ends); that value, or an invalid one when none came in time.
inline QVariant wait_for_page_value(QWebEnginePage& page, const QString& name) {
  QVariant value;
  const bool arrived = wait_until([&] {
    value = run_page_script(page, "window." + name);
    return value.isValid() && !value.isNull();
  });
  EXPECT_TRUE(arrived) << "window." << name.toStdString() << " was never set";
  return arrived ? value : QVariant();
}

}  // namespace tavren::testing
