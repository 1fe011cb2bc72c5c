#include <gtest/gtest.h>
#include <plog/Appenders/IAppender.h>
#include <plog/Logger.h>
#include <plog/Record.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>

// A host and a plug-in built against different plog builds (this subset or plog 1.1.11)
// exchange appenders and records through logInit, and each calls the other's virtual
// functions by vtable slot. These cases pin the slots to plog 1.1.11's layout.
namespace {

// Under the Itanium C++ ABI a pointer to a virtual member function holds one plus the
// function's byte offset in the vtable; a non-virtual one holds an (even) address.
template <class MemberFunction>
std::ptrdiff_t vtableSlot(MemberFunction function) {
    static_assert(sizeof(MemberFunction) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t parts[2];
    std::memcpy(parts, &function, sizeof(parts));
    if ((parts[0] & 1) == 0) {
        return -1;
    }
    return (parts[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// A virtual function declared after every inherited one lands on the first free slot, so its
// slot is the number of slots the base has.
struct RecordExtension : plog::Record {
    using plog::Record::Record;
    virtual void firstFreeSlot() const {}
};

struct AppenderExtension : plog::IAppender {
    void write(const plog::Record&) override {}
    virtual void firstFreeSlot() {}
};

struct Slot {
    const char* name;
    std::ptrdiff_t actual;
    std::ptrdiff_t expected;
};

TEST(PlogBinaryInterface, RecordKeepsTheVtableOfPlog1_1_11) {
    // The destructor takes two slots (complete and deleting), 8 and 9, after getFile.
    const Slot slots[] = {
        {"getTime", vtableSlot(&plog::Record::getTime), 0},
        {"getSeverity", vtableSlot(&plog::Record::getSeverity), 1},
        {"getTid", vtableSlot(&plog::Record::getTid), 2},
        {"getObject", vtableSlot(&plog::Record::getObject), 3},
        {"getLine", vtableSlot(&plog::Record::getLine), 4},
        {"getMessage", vtableSlot(&plog::Record::getMessage), 5},
        {"getFunc", vtableSlot(&plog::Record::getFunc), 6},
        {"getFile", vtableSlot(&plog::Record::getFile), 7},
        {"getInstanceId", vtableSlot(&plog::Record::getInstanceId), 10},
        {"(slots in all)", vtableSlot(&RecordExtension::firstFreeSlot), 11},
    };
    for (const Slot& slot : slots) {
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
    }
}

TEST(PlogBinaryInterface, AppendersKeepTheVtableOfPlog1_1_11) {
    // The destructor's two slots come first.
    const Slot slots[] = {
        {"IAppender::write", vtableSlot(&plog::IAppender::write), 2},
        {"Logger::write", vtableSlot(&plog::Logger<0>::write), 2},
        {"(slots in all)", vtableSlot(&AppenderExtension::firstFreeSlot), 3},
    };
    for (const Slot& slot : slots) {
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
    }
}

TEST(PlogBinaryInterface, TimeKeepsItsLayout) {
    EXPECT_EQ(offsetof(plog::util::Time, time), 0u);
    EXPECT_EQ(offsetof(plog::util::Time, millitm), sizeof(time_t));
}

}  // namespace
