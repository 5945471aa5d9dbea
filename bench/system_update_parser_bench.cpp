// The apt output parser on a large upgrade: a transcript of 4,591 packages in
// the shapes of the recorded Russian dist-upgrade (lists, summary, downloads
// with their sizes, dpkg's database, unpack and configure lines) is put into
// the RAW log as the runner writes it, then taken by 100-line polls as the GUI
// pump does. Beside it, alternating, a bare pass that only cuts the same
// transcript into lines. Prints the worst poll and the total of the polls
// (median and minimum over QVT_BENCH_REPS repetitions, at least 5) and the
// bare pass, and checks that every package ended downloaded, unpacked and
// configured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_fixture.h"
#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "core/progress/progress_manager.h"
#include "managers/system_update_parser.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int PACKAGES = 4591;
const std::string NNBSP = "\xE2\x80\xAF";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string name_of(int i) { return "qvt-package-" + std::to_string(i); }

// "[1 331 kB]" as apt writes sizes under ru_RU.UTF-8.
std::string size_of(int i) {
  const int kb = 3 + (i * 7919) % 4000;
  return kb >= 1000 ? "[" + std::to_string(kb / 1000) + NNBSP + std::to_string(1000 + kb % 1000).substr(1) + " kB]"
                    : "[" + std::to_string(kb) + ",4 kB]";
}

// The transcript as the runner cuts it into lines.
std::vector<std::string> transcript() {
  std::vector<std::string> lines = {"Чтение списков пакетов… Готово", "Построение дерева зависимостей… Готово",
                                    "Чтение информации о состоянии… Готово", "Расчёт обновлений… Готово",
                                    "Следующие пакеты будут обновлены:"};
  std::string list = " ";
  for (int i = 0; i < PACKAGES; ++i) {
    if (list.size() + name_of(i).size() > 78) {
      lines.push_back(list);
      list = " ";
    }
    list += " " + name_of(i);
  }
  lines.push_back(list);
  lines.push_back("Обновлено " + std::to_string(PACKAGES) +
                  " пакетов, установлено 0 новых пакетов, для удаления отмечено 0 пакетов, и 0 пакетов не обновлено.");
  lines.push_back("Необходимо скачать 9" + NNBSP + "182 MB архивов.");
  lines.push_back("После данной операции объём занятого дискового пространства возрастёт на 12,3 MB.");
  for (int i = 0; i < PACKAGES; ++i)
    lines.push_back("Пол:" + std::to_string(i + 1) + " http://127.0.0.1:8080/repo stable/main amd64 " + name_of(i) +
                    " amd64 2.0-1 " + size_of(i));
  lines.push_back("Получено 9" + NNBSP + "182 MB за 3с (3" + NNBSP + "060 kB/s)");
  for (int i = 0; i < PACKAGES; ++i) {
    if (i % 50 == 0)
      for (int p = 0; p <= 100; p += 5) lines.push_back("(Чтение базы данных … " + std::to_string(p) + "%");
    lines.push_back("Подготовка к распаковке …/" + name_of(i) + "_2.0-1_amd64.deb …");
    lines.push_back("Распаковывается " + name_of(i) + " (2.0-1) на замену (1.0) …");
  }
  for (int i = 0; i < PACKAGES; ++i) lines.push_back("Настраивается пакет " + name_of(i) + " (2.0-1) …");
  return lines;
}

struct PollFigures {
  double total_ms = 0;
  double worst_ms = 0;
  int polls = 0;
  bool complete = false;
};

PollFigures run_polls(const std::vector<std::string>& lines) {
  auto logger = std::make_shared<qvt::DualStreamLogger>();
  qvt::set_global_dual_logger(logger);
  // Written in blocks, as the runner hands a child's output over.
  for (std::size_t i = 0; i < lines.size(); i += 64) {
    std::vector<std::string_view> block(lines.begin() + static_cast<long>(i),
                                        lines.begin() + static_cast<long>(std::min(lines.size(), i + 64)));
    logger->write_lines(qvt::LogStream::raw, block, "INFO");
  }
  auto manager = std::make_shared<qvt::UniversalProgressManager>();
  qvt::SystemUpdateParser parser(manager);
  PollFigures figures;
  while (parser._last_processed_buffer_index() < logger->raw_received_count()) {
    const auto start = Clock::now();
    parser.parse_from_buffer();
    const double took = ms_since(start);
    figures.total_ms += took;
    figures.worst_ms = std::max(figures.worst_ms, took);
    ++figures.polls;
  }
  const auto done = parser._calculate_detailed_progress();
  figures.complete = parser.packages_table().size() == PACKAGES && done.config_count == PACKAGES &&
                     done.download_count == PACKAGES && done.unpack_count == PACKAGES;
  qvt::set_global_dual_logger(nullptr);
  return figures;
}

double bare_split_ms(const std::string& text, std::size_t expected_lines) {
  const auto start = Clock::now();
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    lines.emplace_back(text.data() + begin, i - begin);
    begin = i + 1;
  }
  benchmark::DoNotOptimize(lines.data());
  const double took = ms_since(start);
  if (lines.size() != expected_lines) std::printf("bare split: %zu lines, expected %zu\n", lines.size(), expected_lines);
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ParserPollsBesideBareSplit(benchmark::State& state) {
  const auto lines = transcript();
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  qvt::GuiInstance window;  // a window exists: the parser's log lines are not echoed
  qvt::set_gui_instance(&window);
  std::vector<double> totals, worsts, bares;
  int polls = 0;
  bool complete = true;
  for (auto _ : state) {
    for (int rep = 0; rep < qvt::bench::bench_repetitions(); ++rep) {
      const PollFigures figures = run_polls(lines);
      totals.push_back(figures.total_ms);
      worsts.push_back(figures.worst_ms);
      polls = figures.polls;
      complete = complete && figures.complete;
      bares.push_back(bare_split_ms(text, lines.size()));
    }
  }
  qvt::set_gui_instance(nullptr);
  std::printf("transcript: %zu lines, %d packages, %d polls of at most 100 lines; every package complete: %s\n",
              lines.size(), PACKAGES, polls, complete ? "yes" : "NO");
  std::printf("polls: total median %.1f ms, min %.1f ms; worst poll median %.3f ms, min %.3f ms\n", median(totals),
              *std::min_element(totals.begin(), totals.end()), median(worsts),
              *std::min_element(worsts.begin(), worsts.end()));
  std::printf("bare line split: median %.3f ms, min %.3f ms; polls / split (medians) %.0fx\n", median(bares),
              *std::min_element(bares.begin(), bares.end()), median(totals) / median(bares));
}

}  // namespace

BENCHMARK(BM_ParserPollsBesideBareSplit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
