// How an archive is compressed: the choice of workers and job size for a
// machine, and an archive whose content is the same whatever that choice.
#include <random>
#include <string>

#include "archive_checks.h"
#include "engine/archive.h"
#include "engine/compression_plan.h"
#include "fixture_tree.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrel::testing {
namespace {

using ::testing::HasSubstr;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

TEST(PlanCompression, WorkersFollowProcessorsMemoryAndTheCap) {
  struct Case {
    int cpus;
    int64_t memory;
    int64_t cap;
    int workers;
    int64_t jobBytes;
  };
  const Case cases[] = {
      // One worker per processor, with 16 MiB jobs while the budget holds
      // them; one or two workers get 32 MiB jobs where they fit.
      {1, 8 * kGiB, 0, 1, 32 * kMiB},
      {2, 8 * kGiB, 0, 2, 32 * kMiB},
      {2, 5 * kGiB, 0, 2, 32 * kMiB},  // 320 MiB: 2 workers of 32 MiB need 290
      {2, 4 * kGiB, 0, 2, 16 * kMiB},  // 256 MiB
      {3, 8 * kGiB, 0, 3, 16 * kMiB},
      {1, 0, 0, 1, 16 * kMiB},  // memory unknown: the floor of 200 MB
      {2, 0, 0, 2, 8 * kMiB},
      {8, 16 * kGiB, 0, 8, 16 * kMiB},
      {15, 24 * kGiB, 0, 15, 16 * kMiB},
      {16, 64 * kGiB, 0, 16, 16 * kMiB},
      {128, 64 * kGiB, 0, 128, 4 * kMiB},
      // Smaller jobs let more workers into the budget: a sixteenth of 8 GiB
      // (512 MiB) holds 10 workers at 8 MiB, 12 only at 4 MiB.
      {10, 8 * kGiB, 0, 10, 8 * kMiB},
      {12, 8 * kGiB, 0, 12, 4 * kMiB},
      {3, 2 * kGiB, 0, 3, 8 * kMiB},
      {4, 2 * kGiB, 0, 4, 4 * kMiB},
      // Beyond that, as many as fit with the smallest jobs.
      {8, 2 * kGiB, 0, 4, 4 * kMiB},
      {16, 8 * kGiB, 0, 14, 4 * kMiB},
      // The cap: fewer workers, so larger jobs fit again.
      {8, 2 * kGiB, 3, 3, 8 * kMiB},
      {8, 2 * kGiB, 2, 2, 8 * kMiB},
      {8, 8 * kGiB, 2, 2, 32 * kMiB},
      {15, 24 * kGiB, 4, 4, 16 * kMiB},
      {2, 8 * kGiB, 6, 2, 32 * kMiB},   // a cap above the processors
      {4, 8 * kGiB, -1, 4, 16 * kMiB},  // below 0: no cap
      {0, 8 * kGiB, 0, 1, 32 * kMiB},   // never fewer than one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.cpus << " cpus, " << c.memory / kMiB << " MiB, cap " << c.cap);
    const CompressionPlan plan = planCompression({c.cpus, c.memory}, c.cap);
    EXPECT_EQ(plan.workers, c.workers);
    EXPECT_EQ(plan.jobBytes, c.jobBytes);
    EXPECT_EQ(plan.budgetBytes, backupMemoryBudget(c.memory));
  }
  EXPECT_EQ(backupMemoryBudget(0), 200'000'000);
  EXPECT_EQ(backupMemoryBudget(3'200'000'000), 200'000'000);
  EXPECT_EQ(backupMemoryBudget(16 * kGiB), kGiB);
}

// A stream with fewer jobs than kJobsPerWorker for each worker keeps fewer
// workers, with the plan's job size; cores x memory x stream.
TEST(PlanCompression, AStreamTooSmallToFeedEveryWorkerKeepsFewer) {
  struct Case {
    int cpus;
    int64_t memory;
    int64_t streamBytes;
    int workers;
    int64_t jobBytes;
  };
  constexpr int64_t kMB = 1'000'000;
  const Case cases[] = {
      // 200,000 small files: a 206 MB stream is 13 jobs of 16 MiB.
      {15, 24 * kGiB, 206 * kMB, 4, 16 * kMiB},
      {15, 24 * kGiB, 1020 * kMB, 15, 16 * kMiB},  // 1 GB of files: every core
      {2, 8 * kGiB, 206 * kMB, 2, 32 * kMiB},  // 7 jobs of 32 MiB
      {2, 8 * kGiB, 150 * kMB, 1, 32 * kMiB},
      {4, 0, 206 * kMB, 4, 4 * kMiB},  // the floor's 4 MiB jobs: 50 of them
      {15, 24 * kGiB, 10 * kMB, 1, 16 * kMiB},
      // At the edges: three jobs a worker.
      {8, 16 * kGiB, 6 * 16 * kMiB, 2, 16 * kMiB},
      {8, 16 * kGiB, 6 * 16 * kMiB - 1, 2, 16 * kMiB},
      {8, 16 * kGiB, 6 * 16 * kMiB + 1, 2, 16 * kMiB},
      {8, 16 * kGiB, 9 * 16 * kMiB, 3, 16 * kMiB},
      {8, 16 * kGiB, 5 * 16 * kMiB, 1, 16 * kMiB},
      // Unknown (not measured): the plan as it is.
      {8, 16 * kGiB, 0, 8, 16 * kMiB},
      {8, 16 * kGiB, -1, 8, 16 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cpus << " cpus, " << c.memory / kMiB << " MiB, stream "
                                      << c.streamBytes);
    const CompressionPlan machine = planCompression({c.cpus, c.memory}, 0);
    const CompressionPlan plan = fitToStream(machine, c.streamBytes);
    EXPECT_EQ(plan.workers, c.workers);
    EXPECT_EQ(plan.jobBytes, c.jobBytes);
    EXPECT_EQ(plan.budgetBytes, machine.budgetBytes);
  }
}

// The size pass foresees the tar stream the archiver writes, byte for byte
// where no entry needs a pax record, whichever way it walks.
TEST(MeasureSourceTree, ForeseesTheTarStream) {
  TempDir t;
  makeDir(t / "src/sub/empty");
  const size_t sizes[] = {0, 1, 511, 512, 513, 5000};
  int64_t content = 0;
  for (size_t size : sizes) {
    writeTextFile(t / ("src/sub/f" + std::to_string(size)), std::string(size, 'x'));
    content += static_cast<int64_t>(size);
  }
  makeLink("sub/f1", t / "src/link");
  auto run = runCompress(t.path(), "src", "a.tar.zst");
  ASSERT_THAT(run.result, ::testing::StartsWith("ok ")) << run.rawOut;
  const int64_t written = static_cast<int64_t>(rawTar(t / "a.tar.zst").size());
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    auto measured = measureSourceTree(t / "src", ExcludeRules(), threads);
    ASSERT_TRUE(measured) << measured.error().message();
    EXPECT_EQ(measured->contentBytes, content);
    EXPECT_EQ(measured->tarBytes, written);
  }
}

TEST(PlanCompression, SeekableWorkersFollowProcessorsMemoryAndTheCap) {
  struct Case {
    int cpus;
    int64_t memory;
    int64_t cap;
    int workers;
  };
  const Case cases[] = {
      {1, 0, 0, 1},   {4, 0, 0, 2},  // the floor of 200 MB holds two
      {15, 24 * kGiB, 0, 15}, {16, 8 * kGiB, 0, 10}, {8, 8 * kGiB, 3, 3},
      {64, 2 * kGiB, -1, 2}, {0, 0, 0, 1},  // below 0: no cap; never fewer than one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.cpus << " cpus, " << c.memory / kMiB << " MiB, cap " << c.cap);
    const CompressionPlan plan = planSeekableCompression({c.cpus, c.memory}, c.cap);
    EXPECT_EQ(plan.workers, c.workers);
    EXPECT_EQ(plan.jobBytes, 4 * kMiB);
    EXPECT_EQ(plan.budgetBytes, backupMemoryBudget(c.memory));
  }
}

TEST(PlanStreamedCompression, PartsTakeTheirShareOfTheBudget) {
  struct Case {
    int cpus;
    int64_t memory;
    int64_t cap;
    int64_t partBytes;
    int workers;
    int64_t jobBytes;
    int partsInMemory;  // 0: spooled
  };
  const Case cases[] = {
      // Three parts of 16 MiB cost one processor nothing at the 200 MB floor.
      {1, 0, 0, 16 * kMiB, 1, 16 * kMiB, 3},
      // With more processors the third part would cost a worker: two.
      {4, 0, 0, 16 * kMiB, 3, 4 * kMiB, 2},
      {8, 0, 0, 16 * kMiB, 3, 4 * kMiB, 2},
      // Parts nearly half the floor: one worker beside them.
      {4, 0, 0, 40 * kMiB, 1, 4 * kMiB, 3},
      // Two parts over half the budget: spooled, the workers of the file mode.
      {4, 0, 0, 64 * kMiB, 4, 4 * kMiB, 0},
      {8, 8 * kGiB, 0, 16 * kMiB, 8, 8 * kMiB, 3},
      {8, 8 * kGiB, 0, 100 * kMiB, 8, 4 * kMiB, 2},
      {8, 8 * kGiB, 0, 200 * kMiB, 8, 16 * kMiB, 0},
      // Room beside the file mode's workers: as many parts as fit, at most 8.
      {15, 24 * kGiB, 0, 16 * kMiB, 15, 16 * kMiB, 8},
      {15, 24 * kGiB, 0, 158 * kMiB, 15, 16 * kMiB, 4},  // a source of about 1 TB
      {15, 24 * kGiB, 0, 400 * kMiB, 15, 16 * kMiB, 0},
      // The cap holds as in the file mode.
      {16, 64 * kGiB, 4, 1024 * kMiB, 4, 16 * kMiB, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cpus << " cpus, " << c.memory / kMiB << " MiB, cap "
                                      << c.cap << ", parts of " << c.partBytes / kMiB << " MiB");
    const int64_t budget = backupMemoryBudget(c.memory);
    const StreamPlan plan = planStreamedCompression({c.cpus, c.memory}, c.cap, c.partBytes, budget);
    EXPECT_EQ(plan.compression.workers, c.workers);
    EXPECT_EQ(plan.compression.jobBytes, c.jobBytes);
    EXPECT_EQ(plan.compression.budgetBytes, budget);
    EXPECT_EQ(plan.partsInMemory, c.partsInMemory);
    EXPECT_EQ(plan.spooled, c.partsInMemory == 0);
  }
  // A budget given outright (a test's): parts of 1 MiB spooled within 3 MiB.
  const StreamPlan tiny = planStreamedCompression({4, 8 * kGiB}, 0, kMiB, 3 * kMiB);
  EXPECT_TRUE(tiny.spooled);
  EXPECT_EQ(tiny.compression.workers, 1);
}

// Text of words, so that the encoder finds matches across job boundaries.
std::string wordText(std::mt19937& rng, size_t size) {
  static const char* const kWords[] = {"int ",  "return ", "if ",    "else ",  "for ",
                                       "the\n", "struct ", "const ", "void ",  "char ",
                                       "of ",   "and ",    "to ",    "while ", "static "};
  std::string text;
  text.reserve(size + 8);
  while (text.size() < size) text += kWords[rng() % std::size(kWords)];
  text.resize(size);
  return text;
}

TEST(CompressData, TheContentIsTheSameWhateverTheWorkersAndJobs) {
  TempDir t;
  makeDir(t / "src/sub");
  std::mt19937 rng(33);
  // About 6 MiB: several jobs of 1 MiB, one of 8 MiB.
  for (int i = 0; i < 6; ++i) {
    writeTextFile(t / ("src/sub/f" + std::to_string(i) + ".txt"), wordText(rng, kMiB + i * 4099));
  }
  writeTextFile(t / "src/small.txt", "small");

  struct Case {
    int workers;
    long jobBytes;
  };
  std::string first;
  for (const Case& c : {Case{1, 8 * kMiB}, Case{2, kMiB}, Case{5, kMiB}, Case{5, 2 * kMiB}}) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, jobs of " << c.jobBytes);
    ProbeOptions o;
    o.workers = c.workers;
    o.jobBytes = c.jobBytes;
    const std::string archive =
        "w" + std::to_string(c.workers) + "-" + std::to_string(c.jobBytes) + ".tar.zst";
    auto run = runCompress(t.path(), "src", archive, o);
    ASSERT_THAT(run.result, ::testing::StartsWith("ok ")) << run.rawOut;
    const std::string tar = rawTar(t / archive);
    if (first.empty()) {
      first = tar;
      ASSERT_GT(first.size(), 6 * kMiB);
    } else {
      EXPECT_TRUE(tar == first) << "the decoded tar stream differs";
    }
    // One frame with a content checksum and an 8 MiB window, whatever the jobs.
    auto frame = runProcess({"/usr/bin/zstd", "-lv", t / archive});
    EXPECT_THAT(frame.out, HasSubstr("Zstandard Frames: 1"));
    EXPECT_THAT(frame.out, HasSubstr("Check: XXH64"));
    EXPECT_THAT(frame.out, HasSubstr("Window Size: 8.00 MiB"));
  }
}

}  // namespace
}  // namespace ostrel::testing
