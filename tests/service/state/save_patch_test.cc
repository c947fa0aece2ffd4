// A save's one comparison of every entry serves its text too: the store's
// encoder is told which entries differ from what the file holds instead of
// comparing them with what it last encoded. The two are the same only
// after a save that succeeded; after anything else the file must still
// end up as the whole configuration's text, every changed entry in it.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/host/file_ops.h"
#include "service/state/committer.h"
#include "service/state/config_format.h"
#include "service/state/config_patch.h"
#include "service/state/store.h"
#include "tests/support/gated_saver.h"

namespace varentad {
namespace {

// The system's calls, but the steps named fail once each, in that order:
// "rename" (before the new file takes the old one's place) or "fsync
// directory" (after it has).
class FaultyOps : public FileOps {
 public:
  int Fsync(int fd) override {
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && Fails("fsync directory")) return -1;
    return FileOps::Fsync(fd);
  }
  int Rename(const char* from, const char* to) override {
    return Fails("rename") ? -1 : FileOps::Rename(from, to);
  }
  std::vector<std::string> failing;

 private:
  bool Fails(const std::string& step) {
    if (failing.empty() || failing.front() != step) return false;
    failing.erase(failing.begin());
    errno = EIO;
    return true;
  }
};

// Enough devices for several of the encoder's runs, so that an entry kept
// by mistake is one among texts that are reused.
Config Base() {
  Config c;
  c.servers = {{1, "a.example.net", 32032, 0}, {2, "b.example.net", 32032, 1}};
  c.nextServerId = 3;
  for (uint32_t i = 0; i < 300; ++i) {
    c.devices.push_back(
        {c.nextDeviceId++, 1 + (i & 1), "1-" + std::to_string(i), 0x1d6b, 2, "", 0, 0});
  }
  return c;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SavePatch : public ::testing::Test {
 protected:
  SavePatch() {
    char tmpl[] = "/tmp/varenta-save-patch-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~SavePatch() override { std::filesystem::remove_all(dir_); }

  Committer::Steps StepsOf(Store& store) {
    return {[&store](const Config& c) { store.Prepare(c); }, [&store] { store.Write(); },
            [&store] { store.Release(); },
            [&store](const Config& c, const ConfigPatch& since) { store.Prepare(c, since); }};
  }
  // Makes change to the applied configuration and saves it.
  bool Commit(Committer& committer, const std::function<void(Config&)>& change) {
    std::unique_lock<std::mutex> lock(mutex_);
    change(applied_);
    return committer.CommitLocked(lock);
  }
  std::string File() const { return Read(dir_ + "/config.json"); }

  std::string dir_;
  std::mutex mutex_;
  Config applied_;
  Config durable_;
};

TEST_F(SavePatch, AfterAFailedSaveTheNextStillWritesEveryEntryThatChanged) {
  struct Case {
    const char* what;
    std::vector<std::string> failing;
    // A change the check refuses, so that the save fails before any write.
    bool refused;
  };
  const Case cases[] = {
      {"the write fails before the rename", {"rename"}, false},
      {"the write fails after the rename, the old file put back", {"fsync directory"}, false},
      {"the old file cannot be put back either", {"fsync directory", "rename"}, false},
      {"the check refuses the change", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_ + "/config.json");
    FaultyOps ops;
    Store store(dir_, ops);
    store.Save(Base());
    applied_ = durable_ = store.Load();
    Committer committer(mutex_, applied_, durable_, StepsOf(store));
    // Two saves that succeed: the second is told what changed.
    ASSERT_TRUE(Commit(committer, [](Config& a) { a.devices[10].flags = 1; }));
    ASSERT_TRUE(Commit(committer, [](Config& a) { a.devices[100].flags = 1; }));
    EXPECT_EQ(File(), EncodeConfig(applied_));

    ops.failing = c.failing;
    EXPECT_FALSE(Commit(committer, [&c](Config& a) {
      a.devices[150].serial = "refused";
      a.servers[1].flags = 0;
      if (c.refused) a.devices[151].busid.clear();
    }));
    EXPECT_TRUE(ops.failing.empty());
    // The refused change is gone from the applied configuration, and so
    // must it be from the file's text once another entry changes: the
    // encoder's texts still hold it, though what the file holds does not.
    ASSERT_TRUE(Commit(committer, [](Config& a) { a.devices[20].flags = 1; }));
    Config wanted = Base();
    wanted.devices[10].flags = 1;
    wanted.devices[100].flags = 1;
    wanted.devices[20].flags = 1;
    EXPECT_EQ(File(), EncodeConfig(wanted));
    // Changed back after the failure: what the encoder holds is right
    // again, and only the patch can tell it which entries to take anew.
    ASSERT_TRUE(Commit(committer, [](Config& a) { a.devices[150].serial = "refused"; }));
    wanted.devices[150].serial = "refused";
    EXPECT_EQ(File(), EncodeConfig(wanted));
    ASSERT_TRUE(Commit(committer, [](Config& a) { a.devices[150].serial.clear(); }));
    wanted.devices[150].serial.clear();
    EXPECT_EQ(File(), EncodeConfig(wanted));
  }
}

// The encoder told what changed writes what it writes when it compares
// every entry itself, whatever the change.
TEST_F(SavePatch, ThePatchedTextIsTheWholeText) {
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
  };
  const Case cases[] = {
      {"nothing", [](Config&) {}},
      {"a device in the middle of a run", [](Config& c) { c.devices[70].serial = "S\"1"; }},
      {"a server", [](Config& c) { c.servers[1].address = "c.example.net"; }},
      {"devices added",
       [](Config& c) {
         c.devices.push_back({c.nextDeviceId++, 2, "9-9", 1, 1, "", 0, 0});
       }},
      {"the first device removed, the rest moved up",
       [](Config& c) { c.devices.erase(c.devices.begin()); }},
      {"the last run cut short", [](Config& c) { c.devices.resize(260); }},
      {"a policy", [](Config& c) { c.policy[kPolicyClientSide].mode = kPolicyDeny; }},
      {"all gone", [](Config& c) { c = Config(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigEncoder encoder;
    const Config before = Base();
    encoder.EncodePieces(before);
    Config after = Base();
    c.change(after);
    const ConfigEncoder::Pieces& pieces = encoder.EncodePieces(after, ConfigPatch(before, after));
    const std::string joined = pieces.Text();
    EXPECT_EQ(joined, EncodeConfig(after));
    EXPECT_EQ(pieces.size, joined.size());
  }
}

// A committer's first save starts from a configuration it did not write:
// whatever the store wrote before, its encoder is not told what changed
// from that configuration.
TEST_F(SavePatch, TheFirstSaveStartsFromAConfigurationNotWrittenByIt) {
  Store store(dir_);
  Config other = Base();
  other.devices[5].serial = "other";
  other.servers[0].address = "other.example.net";
  store.Save(other);
  applied_ = durable_ = Base();
  Committer committer(mutex_, applied_, durable_, StepsOf(store));
  ASSERT_TRUE(Commit(committer, [](Config& a) { a.devices[200].flags = 4; }));
  Config wanted = Base();
  wanted.devices[200].flags = 4;
  EXPECT_EQ(File(), EncodeConfig(wanted));
}

// A save whose changes each told the one entry they made compares those
// alone; one change that did not tell, before or after them, has it compare
// every entry, and what the file holds then takes in all of them.
TEST_F(SavePatch, AChangeThatDoesNotTellWhereHasEveryEntryCompared) {
  struct Case {
    const char* what;
    bool untoldFirst;
  };
  const Case cases[] = {{"told after the one that does not tell", true},
                        {"told before the one that does not tell", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    applied_ = durable_ = Base();
    GatedSaver saver;
    Committer committer(mutex_, applied_, durable_,
                        Committer::CopyingSteps([&saver](const Config& config) { saver(config); }));
    std::mutex answeredMutex;
    int answered = 0;
    const auto count = [&answeredMutex, &answered](bool saved) {
      EXPECT_TRUE(saved);
      std::lock_guard<std::mutex> lock(answeredMutex);
      ++answered;
    };
    // The first save is held (on the thread of its change), so that the
    // next three share the one after.
    std::thread first([&] {
      std::unique_lock<std::mutex> lock(mutex_);
      applied_.servers[0].flags = 7;
      committer.CommitLocked(lock, Committer::InPlace{false, 0}, count);
    });
    while (saver.Saves() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::unique_lock<std::mutex> lock(mutex_);
    applied_.servers[1].flags = 5;
    committer.CommitLocked(lock, Committer::InPlace{false, 1}, count);
    const auto untold = [&] {
      applied_.devices[250].serial = "untold";
      committer.CommitLocked(lock, count);
    };
    if (c.untoldFirst) untold();
    applied_.devices[3].flags = 2;
    committer.CommitLocked(lock, Committer::InPlace{true, 3}, count);
    if (!c.untoldFirst) untold();
    lock.unlock();
    saver.Open();
    first.join();
    lock.lock();
    committer.DrainLocked(lock);
    EXPECT_EQ(answered, 4);
    EXPECT_EQ(saver.Saves(), 2);
    Config wanted = Base();
    wanted.servers[0].flags = 7;
    wanted.servers[1].flags = 5;
    wanted.devices[250].serial = "untold";
    wanted.devices[3].flags = 2;
    EXPECT_EQ(EncodeConfig(durable_), EncodeConfig(wanted));
  }
}

// The first save of a committer compares every entry, whatever its change
// tells: the configuration it was given may differ from what the file holds
// in more than that.
TEST_F(SavePatch, TheFirstSaveComparesEveryEntry) {
  durable_ = Base();
  applied_ = Base();
  applied_.devices[9].timeout = 60;  // before the committer came
  Committer committer(mutex_, applied_, durable_, Committer::CopyingSteps([](const Config&) {}));
  std::unique_lock<std::mutex> lock(mutex_);
  applied_.servers[1].flags = 0;
  committer.CommitLocked(lock, Committer::InPlace{false, 1},
                         [](bool saved) { EXPECT_TRUE(saved); });
  committer.DrainLocked(lock);
  EXPECT_EQ(EncodeConfig(durable_), EncodeConfig(applied_));
}

// The store on its own: a patch from what the last write made durable is
// used only when nothing came between that write and this prepare.
TEST_F(SavePatch, TheStoreTakesAPatchOnlyFromWhatItsLastWriteMadeDurable) {
  struct Case {
    const char* what;
    // What comes after a save of Base(); returns what the file holds then.
    std::function<Config(Store&, FaultyOps&)> between;
  };
  const Config astray = [] {
    Config c = Base();
    c.devices[7].flags = 9;
    c.servers[0].port = 1;
    return c;
  }();
  const Case cases[] = {
      {"nothing", [](Store&, FaultyOps&) { return Base(); }},
      {"a prepare never written",
       [&astray](Store& s, FaultyOps&) {
         s.Prepare(astray);
         return Base();
       }},
      {"a save that failed",
       [&astray](Store& s, FaultyOps& ops) {
         ops.failing = {"rename"};
         EXPECT_THROW(s.Save(astray), StoreError);
         return Base();
       }},
      {"a load of a file another store wrote",
       [&astray, this](Store& s, FaultyOps&) {
         Store(dir_).Save(astray);
         return s.Load();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultyOps ops;
    Store store(dir_, ops);
    store.Save(Base());
    const Config held = c.between(store, ops);
    Config next = held;
    next.devices[250].timeout = 30;
    store.Prepare(next, ConfigPatch(held, next));
    store.Write();
    EXPECT_EQ(File(), EncodeConfig(next));
  }
}

}  // namespace
}  // namespace varentad
