// Install.so: the exports live in validators.cpp and test_mail_settings.cpp, linked in whole.
