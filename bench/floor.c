/* The least program that does the job: loads the installer by name, makes the
   one add request and exits with its outcome. What the program's start-up
   cost is measured against. */
#include <dlfcn.h>
#include <stddef.h>
#include <uchar.h>

typedef int (*ConfigDataSource)(void*, unsigned short, const char16_t*, const char16_t*);

int main(void) {
    static const char16_t driver[] = u"FennelQuarry Salesforce ODBC Driver Commercial";
    static const char16_t attributes[2] = {0, 0};
    void* installer = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_LOCAL);
    if (installer == NULL) {
        return 1;
    }
    ConfigDataSource configure = (ConfigDataSource)dlsym(installer, "SQLConfigDataSourceW");
    return configure != NULL && configure(NULL, 1, driver, attributes) ? 0 : 1;
}
