// One QApplication for a test executable, on the off-screen platform so the
// tests need no display (unless CORVALINE_SCREENSHOT asks for a real one).
// Include once per test file.
#pragma once

#include <QApplication>
#include <gtest/gtest.h>

#include <memory>

namespace corvaline::test {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A screenshot run brings its own display (Xvfb).
        if (!qEnvironmentVariableIsSet("CORVALINE_SCREENSHOT"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "corvaline-test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace corvaline::test
