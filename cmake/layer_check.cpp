// Links one layer whole, with only the layers below it: any call that runs
// back up a layer is left undefined and fails this link.
int main() { return 0; }
