#include <tessark/tessark.h>
#include <stdio.h>
int main(void){
    CK_INFO info;
    initTessarkLib();
    /* The Cryptoki types reach a consumer, and no driver is loaded yet. */
    if (getDriverInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) return 1;
    printf("%s %s\n", getLibName(), getLibVersion());
    return 0;
}
