function test_mex_unwritable_folder()
% Where specular_free.ppm cannot be written, Orvanel skips it without a
% word: the same result bit for bit as the library gives, the same console
% messages, no error, no warning, no file.
%
% CI runs as root, whom permission bits do not stop, so the write is made
% impossible in a way that holds for root as well: a folder already has
% the file's name. (A deleted current folder, the library test's other
% case, cannot be used here: Octave itself stops working in one.) The test
% first checks that the file really cannot be opened there.
%
% Where a small file system can be mounted (as root, outside most
% containers), a full disk too: there a complete specular_free.ppm of an
% earlier call must be left whole, with no temporary file beside it.
  addpath(orvanel_env('MEX_DIR'));
  [scratch, cleanup] = orvanel_scratch();
  img = orvanel_highlight_image(13, 17, 2);
  expected = orvanel_library_result(img);
  console = evalc('Orvanel(img);');
  delete('specular_free.ppm');

  failures = {};
  settings = {'a folder is named specular_free.ppm'};
  for i = 1:numel(settings)
    what = settings{i};
    place = fullfile(scratch, sprintf('case%d', i));
    mkdir(place);
    cd(place);
    [ok, msg] = mkdir('specular_free.ppm');
    if ~ok
      cd(scratch);
      error('orvanel_test:setup', '%s: cannot set up (%s)', what, msg);
    end
    fid = fopen('specular_free.ppm', 'w');
    if fid >= 0
      fclose(fid);
      cd(scratch);
      error('orvanel_test:setup', '%s: the file can still be written; the test would prove nothing', what);
    end

    lastwarn('');
    diffuse = [];
    try
      printed = evalc('diffuse = Orvanel(img);');
    catch err
      printed = '';
      failures{end + 1} = sprintf('%s: raised %s: %s', what, err.identifier, err.message);
    end
    failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(expected)), ...
                              '%s: the result differs from the library''s', what);
    failures = orvanel_expect(failures, strcmp(printed, console), ...
                              '%s: the console showed "%s" instead of "%s"', what, printed, console);
    failures = orvanel_expect(failures, isempty(lastwarn()), '%s: warned "%s"', what, lastwarn());
    failures = orvanel_expect(failures, exist(fullfile(place, 'specular_free.ppm'), 'dir') == 7, ...
                              '%s: the folder of that name is gone', what);
    cd(scratch);
  end
  failures = check_full_disk(failures, scratch);
  orvanel_report(failures);
end

function failures = check_full_disk(failures, scratch)
  % Larger than a page, so that the space the earlier file takes could not
  % hold it either.
  img = orvanel_highlight_image(30, 50, 3);
  expected = orvanel_library_result(img);
  place = fullfile(scratch, 'full');
  mkdir(place);
  if system(sprintf('mount -t tmpfs -o size=64k tmpfs "%s" 2>/dev/null', place)) ~= 0
    printf('not tried: a full disk (no file system can be mounted here)\n');
    return;
  end
  cd(place);
  earlier = [uint8(sprintf('P6\n1 1\n255\n')), uint8([1 2 3])]';
  fid = fopen('specular_free.ppm', 'wb');
  fwrite(fid, earlier);
  fclose(fid);
  system('cat /dev/zero > filler 2>/dev/null');
  full = system('head -c 8192 /dev/zero > probe 2>/dev/null') ~= 0;
  delete('probe');
  diffuse = [];
  if ~full
    failures{end + 1} = 'full disk: a file can still be written; the test would prove nothing';
  else
    try
      evalc('diffuse = Orvanel(img);');
    catch err
      failures{end + 1} = sprintf('full disk: raised %s: %s', err.identifier, err.message);
    end
    failures = orvanel_expect(failures, isequal(orvanel_bits(diffuse), orvanel_bits(expected)), ...
                              'full disk: the result differs from the library''s');
    failures = orvanel_expect(failures, isequal(orvanel_read_bytes('specular_free.ppm'), earlier), ...
                              'full disk: the earlier specular_free.ppm was not kept whole');
    listing = dir(place);
    names = sort(setdiff({listing.name}, {'.', '..'}));
    failures = orvanel_expect(failures, isequal(names, {'filler', 'specular_free.ppm'}), ...
                              'full disk: the folder holds %s', strjoin(names, ', '));
  end
  cd(scratch);
  system(sprintf('umount -l "%s"', place));
end
