def __init__(self, value):
    if value is None:
        return self._x1
