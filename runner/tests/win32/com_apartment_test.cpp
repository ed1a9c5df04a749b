// The COM apartment of the host's main thread, checked with COM's own reading of the thread.
#include "com_apartment.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <objbase.h>

using namespace tlr::win32;
using namespace tlr::win32::testing;

namespace {

// The thread's apartment as COM reports it; CO_E_NOTINITIALIZED when it has none.
struct Apartment {
    // E_FAIL is neither S_OK nor CO_E_NOTINITIALIZED, so a reading that was never taken fails the
    // checks on `query` instead of passing by accident.
    HRESULT query = E_FAIL;
    APTTYPE type = APTTYPE_CURRENT;
};

// The first single-threaded apartment of a process is its main one, on whichever thread it is made.
bool singleThreaded(const Apartment& apartment) {
    return apartment.query == S_OK && (apartment.type == APTTYPE_STA || apartment.type == APTTYPE_MAINSTA);
}

Apartment currentApartment() {
    Apartment apartment;
    // CoGetApartmentType requires a place for the qualifier even though nothing here reads it.
    APTTYPEQUALIFIER qualifier;
    apartment.query = ::CoGetApartmentType(&apartment.type, &qualifier);
    return apartment;
}

TEST(Win32ComApartment, MakesTheThreadSingleThreadedForItsLifetime) {
    bool initialized = false;
    Apartment during;
    Apartment after;
    // COM is set up per thread, so a new thread starts without an apartment of its own, whatever
    // the test runner's thread has.
    onNewThread([&] {
        {
            const ComApartment apartment;
            initialized = apartment.initialized();
            during = currentApartment();
        }
        // Read after the inner block, once the destructor has run. CO_E_NOTINITIALIZED also relies
        // on no other thread holding a multithreaded apartment, because COM would then count this
        // thread as part of it.
        after = currentApartment();
    });
    EXPECT_TRUE(initialized);
    EXPECT_TRUE(singleThreaded(during)) << during.type;
    EXPECT_EQ(after.query, CO_E_NOTINITIALIZED) << "the apartment outlived its object";
}

TEST(Win32ComApartment, NestedApartmentsEachUndoOnlyTheirOwn) {
    bool outerInitialized = false;
    bool innerInitialized = false;
    Apartment afterInner;
    Apartment afterOuter;
    onNewThread([&] {
        {
            const ComApartment outer;
            outerInitialized = outer.initialized();
            {
                const ComApartment inner;
                innerInitialized = inner.initialized();
            }
            // COM counts successful initializations per thread, so the inner object's undo must
            // leave the outer one's apartment standing.
            afterInner = currentApartment();
        }
        afterOuter = currentApartment();
    });
    EXPECT_TRUE(outerInitialized);
    EXPECT_TRUE(innerInitialized) << "an already single-threaded thread still counts as set up";
    EXPECT_TRUE(singleThreaded(afterInner)) << afterInner.type;
    EXPECT_EQ(afterOuter.query, CO_E_NOTINITIALIZED);
}

TEST(Win32ComApartment, RefusedOnAMultithreadedThreadAndUndoesNothing) {
    // Starts as true so that only a real refusal can turn it to false.
    bool initialized = true;
    Apartment during;
    Apartment afterObject;
    Apartment afterOwn;
    onNewThread([&] {
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            // COM refuses to change a thread's model with RPC_E_CHANGED_MODE. That refusal adds
            // nothing to the count, so undoing it would take away the thread's own initialization.
            const ComApartment apartment;
            initialized = apartment.initialized();
            during = currentApartment();
        }
        afterObject = currentApartment();
        ::CoUninitialize();
        afterOwn = currentApartment();
    });
    EXPECT_FALSE(initialized);
    EXPECT_EQ(during.type, APTTYPE_MTA);
    EXPECT_EQ(afterObject.query, S_OK);
    EXPECT_EQ(afterObject.type, APTTYPE_MTA) << "the refused apartment undid the thread's own";
    EXPECT_EQ(afterOwn.query, CO_E_NOTINITIALIZED);
}

} // namespace
