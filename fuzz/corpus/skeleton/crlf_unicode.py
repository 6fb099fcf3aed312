#import os

def fé():
    　return 1

class É:
    pass
