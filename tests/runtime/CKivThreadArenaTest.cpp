#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/CKivString.h"
#include "runtime/CKivThreadArenaUI.h"
#include "runtime/CKivThreadUILib.h"

TEST(CKivThreadArenaUI, BlocksBecomeOneAtRewindAndAllGoPastTheLimit) {
    CKivThreadArenaUI arena;
    arena.Rewind();
    EXPECT_EQ(arena.Rewinds(), 0u) << "an arena never used is left alone";

    auto* first = static_cast<unsigned char*>(arena.Allocate(100));
    arena.Allocate(50);  // does not fit: a block of its own
    EXPECT_EQ(arena.Capacity(), 50u);
    EXPECT_EQ(arena.Total(), 150u);

    arena.Rewind();
    EXPECT_EQ(arena.Capacity(), 150u) << "one block as large as all of them";
    EXPECT_EQ(arena.Used(), 0u);
    EXPECT_EQ(arena.Rewinds(), 1u);
    first = static_cast<unsigned char*>(arena.Allocate(100));
    auto* second = static_cast<unsigned char*>(arena.Allocate(50));
    EXPECT_EQ(second, first + 100) << "the next pass is served from the one block";
    EXPECT_EQ(arena.Total(), 150u);

    arena.Rewind();
    arena.Allocate(CKivThreadArenaUI::kResetBytes);
    arena.Rewind();
    EXPECT_EQ(arena.Total(), 0u) << "past the limit every block is freed";
    EXPECT_EQ(arena.Capacity(), 0u);
    EXPECT_EQ(arena.Rewinds(), 0u);
}

namespace {
class PlainThread : public CKivThreadUILib {
public:
    PlainThread() { Start("arena", 0, false, nullptr); }
    ~PlainThread() override { Stop(); }

protected:
    void OnThreadCommand(int, void*, int64_t) override {}
};
}  // namespace

TEST(CKivThreadArenaUI, StackStringsUseItAndStringsKeptElsewhereOwnTheirText) {
    EXPECT_EQ(CKivThreadArenaUI::Current(), nullptr) << "not a framework thread";
    CKivString onTestThread("heap");
    EXPECT_STREQ(onTestThread, "heap");

    PlainThread thread;
    std::vector<CKivString> kept;
    auto member = std::make_unique<CKivString>();
    ASSERT_TRUE(thread.Invoke([&] {
        CKivThreadArenaUI* arena = CKivThreadArenaUI::Current();
        ASSERT_NE(arena, nullptr);
        {
            size_t before = arena->Used();
            CKivString local("a text on the stack");
            EXPECT_GT(arena->Used(), before) << "a stack string takes scratch memory";
            before = arena->Used();
            auto onHeap = std::make_unique<CKivString>("a text in a heap object");
            EXPECT_EQ(arena->Used(), before) << "a string inside a heap object does not";

            const char* buffer = local.GetBuffer();
            CKivString moved(std::move(local));
            EXPECT_EQ(moved.GetBuffer(), buffer) << "between stack strings the buffer moves";
            kept.push_back(std::move(moved));
            EXPECT_NE(kept.back().GetBuffer(), buffer) << "a string kept off the stack gets its own copy";
            CKivString assigned("assigned from the stack");
            *member = std::move(assigned);
            CKivString appended("grown ");
            appended.Append("on the stack");
            kept.push_back(appended);
        }
        arena->Rewind();  // what the loop does between passes
        for (int i = 0; i < 50; ++i) {
            CKivString scribble(std::string(40, static_cast<char>('a' + i % 26)).c_str());
        }
    }));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_STREQ(kept[0], "a text on the stack");
    EXPECT_STREQ(kept[1], "grown on the stack");
    EXPECT_STREQ(*member, "assigned from the stack");
}
