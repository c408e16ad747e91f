// Helpers shared by the fuzz targets that extract into a scratch folder.
#pragma once

#include <dirent.h>

namespace corvaline::fuzz {

// The entries of a folder as readdir lists them ("." and ".." included):
// what an extraction left there.
inline int CountEntries(const char* path) {
    int n = 0;
    if (DIR* d = ::opendir(path)) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace corvaline::fuzz
