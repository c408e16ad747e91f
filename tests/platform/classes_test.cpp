/*
 * Checks three parts of the platform layer: TSet membership and set arithmetic on a small enum,
 * TComponent destroying everything it owns down the whole chain, and Application->ShowException
 * handing the exception to the OnShowException hook.
 */
#include <gtest/gtest.h>

#include "platform/Classes.h"

using namespace corvaline;

namespace {
enum TColor : uint8_t { clRed, clGreen, clBlue };

struct Probe : TComponent {
    Probe(TComponent* owner, int* deaths) : TComponent(owner), deaths_(deaths) {}
    ~Probe() override { ++*deaths_; }
    int* deaths_;
};
}  // namespace

TEST(Classes, SetOperations) {
    TSet<TColor> s{clRed, clBlue};
    EXPECT_TRUE(s.Contains(clRed));
    EXPECT_FALSE(s.Contains(clGreen));
    s.Exclude(clRed).Include(clGreen);
    EXPECT_EQ(s, (TSet<TColor>{clGreen, clBlue}));
    // {clGreen, clBlue} minus {clBlue} leaves clGreen, value 1, so only bit 1 is set and Bits() is
    // 2.
    EXPECT_EQ((s - TSet<TColor>{clBlue}).Bits(), 2u);
}

TEST(Classes, OwnerDestroysOwnedComponents) {
    int deaths = 0;
    {
        TComponent owner;
        auto* a = TComponent::CreateOwned<Probe>(&owner, &deaths);
        // This probe is owned by a, not by owner, so owner counts two direct components, yet
        // destroying owner reaches all three probes.
        TComponent::CreateOwned<Probe>(a, &deaths);
        TComponent::CreateOwned<Probe>(&owner, &deaths);
        EXPECT_EQ(owner.ComponentCount(), 2);
    }
    EXPECT_EQ(deaths, 3);
}

TEST(Classes, ShowExceptionGoesToTheHook) {
    std::string seen;
    Application->OnShowException = [&](const Exception& e) { seen = e.Message; };
    Application->ShowException(EReadError());
    // Cleared so that no later test calls a lambda that refers to the dead local seen.
    Application->OnShowException = nullptr;
    EXPECT_EQ(seen, "Stream read error");
}
