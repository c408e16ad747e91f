// A scope guard for the "finally" steps of the network layer.
#pragma once

#include <exception>
#include <utility>

namespace corvaline {

// Runs `fn` when the scope ends, also when an exception passes; an exception
// from `fn` itself is swallowed while another one is travelling.
template <typename F>
class IdFinally {
public:
    explicit IdFinally(F fn) : FFn(std::move(fn)), FUncaught(std::uncaught_exceptions()) {}
    ~IdFinally() noexcept(false) {
        if (std::uncaught_exceptions() > FUncaught) {
            try {
                FFn();
            } catch (...) {
            }
        } else {
            FFn();
        }
    }
    IdFinally(const IdFinally&) = delete;
    IdFinally& operator=(const IdFinally&) = delete;

private:
    F FFn;
    int FUncaught;
};

}  // namespace corvaline
