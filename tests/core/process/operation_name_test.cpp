/*
 * Compares the text returned for seven process states with a table, using EXPECT_EQ rather than
 * ASSERT_EQ so that one mismatch does not hide those after it.
 */
#include "core/process/operation_name.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

// States without an operation of their own read as "процесс".
TEST(OperationName, NamesEachStateAsTheQuestionsShowIt) {
  const std::pair<ProcessState, const char*> names[] = {
      {ProcessState::updating, "обновление системы"},
      {ProcessState::installing, "установка компонентов"},
      {ProcessState::uninstalling, "удаление компонентов"},
      {ProcessState::automation, "автоматизация"},
      {ProcessState::offline_archive, "создание автономного архива"},
      {ProcessState::reinstalling, "процесс"},
      {ProcessState::idle, "процесс"}};
  for (const auto& [state, name] : names) EXPECT_EQ(running_operation_name(state), name);
}

}  // namespace
}  // namespace qvt
