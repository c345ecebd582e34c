#include "velmaron.h"
#include "zapplication.h"

ZApplication *app = nullptr;
Velmaron *velmaron = nullptr;

int main(int argc, char **argv)
{
    app = new ZApplication(argc, argv, ZApplication::GuiClient);
    velmaron = new Velmaron(nullptr, nullptr, 0);
    const int result = app->exec();
    if (velmaron) {
        delete velmaron;
        velmaron = nullptr;
    }
    if (app) {
        delete app;
        app = nullptr;
    }
    return result;
}
