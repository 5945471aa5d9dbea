// The packages tab " Пакеты ": its own notebook with the sub-tabs
// "Установленные", "Доступные" and "Процесс обновления". The two list
// sub-tabs are filled by their builders (hooks of the application); the
// third holds the live table of the running OS update (update_table.h).
#pragma once

namespace qvt {

class Application;

// Tk thread; throws on a Tk failure (the window then fails to build).
void create_packages_tab(Application& app);

}  // namespace qvt
