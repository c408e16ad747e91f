// Pictures a test leaves for a person to look at: saved below the build
// folder, in test-artifacts/.
#pragma once

#include <QDir>
#include <QWidget>

#include <string>

namespace corvaline::test {

inline QString ArtifactDir() { return QStringLiteral(CORVALINE_BINARY_DIR "/test-artifacts"); }

// Saves what `w` shows as ArtifactDir()/Name (PNG); false when it could not.
inline bool SaveArtifact(QWidget& w, const std::string& Name) {
    if (!QDir().mkpath(ArtifactDir())) return false;
    return w.grab().save(ArtifactDir() + QLatin1Char('/') + QString::fromStdString(Name), "PNG");
}

}  // namespace corvaline::test
