#include "Corvalde/Sys/ScratchBuffer.h"

#include <gtest/gtest.h>

using Corvalde::File::ScratchBuffer;
using ByteBuffer = Corvalde::Util::Buffer<0, unsigned char>;

TEST(ScratchBuffer, OwnBufferHas32768BytesAndGoesWithIt)
{
    // The sanitizer build's leak checker confirms that both the bytes and
    // the buffer object are freed.
    ScratchBuffer scratch;
    ASSERT_NE(scratch.buffer, nullptr);
    EXPECT_EQ(scratch.owned, 1);
    EXPECT_EQ(scratch.buffer->size, 32768u);
    ASSERT_NE(scratch.buffer->data, nullptr);
    scratch.buffer->data[32767] = 0x5A;
}

TEST(ScratchBuffer, CallerBufferIsLeftAlone)
{
    ByteBuffer mine;
    mine.Allocate(10);
    mine.data[0] = 42;
    unsigned char* bytes = mine.data;
    {
        ScratchBuffer scratch(&mine);
        EXPECT_EQ(scratch.buffer, &mine);
        EXPECT_EQ(scratch.owned, 0);
        scratch.buffer->Resize(20);  // a stream may grow it
        bytes = mine.data;
    }
    EXPECT_EQ(mine.size, 20u);
    EXPECT_EQ(mine.data, bytes);
    EXPECT_EQ(mine.data[0], 42);
}
