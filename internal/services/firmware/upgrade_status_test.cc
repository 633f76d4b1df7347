/*
 * Drives one manager of its own, not the shared one, through writes without an entry, failure,
 * completion, restart and sweep. Each step builds on the entries left by the ones before, so their
 * order matters.
 */
#include "internal/services/firmware/upgrade_status.h"

#include <gtest/gtest.h>

namespace qelvar::services {
namespace {

TEST(UpgradeStatusManagerTest, WritersReadersAndSweep) {
  UpgradeStatusManager board(logger::MainLogger());
  EXPECT_TRUE(board.GetAllActiveStatuses().empty());
  EXPECT_FALSE(board.HasActiveUpgrades());
  EXPECT_EQ(UpgradeStatusListJson(board.GetRecentStatuses()), "[]");

  board.UpdatePhase("ghost", "upgrading", 10, "x");
  board.SetError("ghost", "x");
  board.CompleteUpgrade("ghost");
  EXPECT_TRUE(board.GetRecentStatuses().empty()) << "writes without an entry make none";

  board.StartUpgrade("a", "dev-a", "ap-a", "img");
  board.UpdatePhase("a", "upgrading", 80, "flashing");
  board.SetError("a", "boom");
  auto a = board.GetRecentStatuses().at(0);
  EXPECT_EQ(a.Phase, "failed");
  EXPECT_EQ(a.Progress, 0);
  EXPECT_EQ(a.Message, "flashing");
  EXPECT_EQ(a.ErrorMessage, "boom");
  // Completing a failed entry is allowed; it changes phase and progress but keeps the error text.
  board.CompleteUpgrade("a");
  a = board.GetRecentStatuses().at(0);
  EXPECT_EQ(a.Phase, "completed");
  EXPECT_EQ(a.Progress, 100);
  EXPECT_EQ(a.ErrorMessage, "boom");
  EXPECT_FALSE(board.HasActiveUpgrades());

  board.StartUpgrade("b", "dev-b", "ap-b", "img");
  board.UpdatePhase("b", "some-new-phase", 5, "m");
  EXPECT_TRUE(board.HasActiveUpgrades()) << "an unknown phase counts as active";
  // Restarting "b" must reset the unknown phase and the progress of 5. Since "a" has ended, "b" is
  // the only active entry and at(0) finds it.
  board.StartUpgrade("b", "dev-b", "ap-b", "img");
  auto b = board.GetAllActiveStatuses().at(0);
  EXPECT_EQ(b.Phase, "queued");
  EXPECT_EQ(b.Progress, 0);

  // Six minutes on, the ended entry goes and the active one stays.
  EXPECT_EQ(board.Cleanup(core::Now() + std::chrono::minutes(6)), 1u);
  EXPECT_EQ(board.GetAllActiveStatuses().size(), 1u);
  // Only the active "b" is left, so there is nothing to remove.
  EXPECT_EQ(board.Cleanup(core::Now()), 0u);
}

}  // namespace
}  // namespace qelvar::services
